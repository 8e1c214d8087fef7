// The common layer of process execution: pipeline records, running stages with
// their redirections, temporary names for stage output, waiting and freeing.
// Everything that touches the host goes through the pipeline's operations table
// (this host's table is in pexecute-host.cpp).
#include "support/pexecute.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/alloc.h"
#include "support/argv.h"
#include "support/host.h"
#include "support/tempfile.h"

namespace {

// Standard stream descriptors. A next_input of standard_input means no stage has run and no input
// was set, which the input_file and input_pipe checks rely on.
constexpr int standard_input = 0;
constexpr int standard_output = 1;
constexpr int standard_error = 2;

bool ends_with_xs(const char* s) {
  size_t n = strlen(s);
  return n >= 6 && strcmp(s + n - 6, "XXXXXX") == 0;
}

// A name for a stage's output that is not its final one: a new checked string,
// or null when no file could be made.  *made says whether the pipeline made the
// name up (such files are removed with the pipeline) rather than the caller.
char* stage_temp_name(process_pipeline* p, uint32_t flags, const char* name, bool* made) {
  *made = true;
  if (!name) {
    if (!p->temp_base) return make_temp_file(nullptr, nullptr);
    char* tmpl = ends_with_xs(p->temp_base) ? checked_strdup(p->temp_base) : concat_strings(p->temp_base, "XXXXXX");
    // The file is created only to claim a unique name; its descriptor is closed at once because
    // the stage reopens it by name.
    int fd = make_unique_file(tmpl, 0);
    if (fd < 0) {
      free(tmpl);
      return nullptr;
    }
    p->ops->close(p, fd);
    return tmpl;
  }
  // With PEX_SUFFIX the name is a suffix, e.g. base "/tmp/cc" and ".s" give "/tmp/cc.s"; unlike
  // the template path, no file is created here, yet *made stays true, so the file is removed with
  // the pipeline.
  if (flags & PEX_SUFFIX) {
    if (!p->temp_base) return make_temp_file(nullptr, name);
    return concat_strings(p->temp_base, name);
  }
  // The caller's own file: it is not removed behind the caller's back.
  *made = false;
  return checked_strdup(name);
}

bool stage_pipe(process_pipeline* p, bool binary, int* read_end, int* write_end, int* err) {
  int fds[2];
  // fds[0] is the read end and fds[1] the write end; on failure errno is passed out through *err.
  if (p->ops->pipe(p, fds, binary) < 0) {
    *err = errno;
    return false;
  }
  *read_end = fds[0];
  *write_end = fds[1];
  return true;
}

// Waits for every child not yet waited for, in start order; false when any
// wait failed (the others are still waited for).
bool pipeline_wait(process_pipeline* p, bool done) {
  // Nothing is left to wait for, so the host wait is not called again and earlier failures are not
  // reported twice.
  if (p->waited_count >= p->child_count) return true;
  size_t n = static_cast<size_t>(p->child_count);
  // New entries are zero, so statuses of children whose wait failed read as 0.
  p->statuses.resize(n, 0);
  bool want_times = (p->flags & PEX_RECORD_TIMES) != 0;
  if (want_times) p->times.resize(n, process_times{});
  bool ok = true;
  for (size_t i = static_cast<size_t>(p->waited_count); i < n; ++i) {
    const char* msg = nullptr;
    int err = 0;
    if (p->ops->wait(p, p->children[i], &p->statuses[i], want_times ? &p->times[i] : nullptr, done, &msg, &err) < 0)
      ok = false;
  }
  // Every child counts as waited for even when its wait failed, so a failed wait is never retried.
  p->waited_count = p->child_count;
  return ok;
}

}  // namespace

process_pipeline* process_pipeline_create(uint32_t flags, const char* program_name, const char* temp_base,
                                          const process_pipeline_ops* ops) {
  // Value-initialised, so counts, names and streams start at zero. The first stage reads the
  // parent's standard input, and -1 means no error pipe.
  auto* p = new process_pipeline{};
  p->flags = flags;
  p->program_name = program_name;
  p->temp_base = temp_base;
  p->next_input = standard_input;
  p->error_pipe = -1;
  p->ops = ops;
  return p;
}

process_pipeline* process_pipeline_new(uint32_t flags, const char* program_name, const char* temp_base) {
  return process_pipeline_create(flags, program_name, temp_base, &process_pipeline_host_ops);
}

void process_pipeline_remove_later(process_pipeline* p, const char* name) { p->remove_names.emplace_back(name); }

const char* process_pipeline_run_stage(process_pipeline* p, uint32_t flags, const char* program, char* const* argv,
                                       const char* outname, const char* errname, int* err) {
  return process_pipeline_run_stage_env(p, flags, program, argv, nullptr, outname, errname, err);
}

const char* process_pipeline_run_stage_env(process_pipeline* p, uint32_t flags, const char* program, char* const* argv,
                                           char* const* env, const char* outname, const char* errname, int* err) {
  const char* errmsg = nullptr;
  int in = -1;
  int out = -1;
  int errdes = -1;
  int next_read = -1;  // read end of the pipe to the next stage
  int error_read = -1;
  char* out_path = nullptr;
  char* next_name = nullptr;
  bool use_pipes = (p->flags & PEX_USE_PIPES) != 0;
  *err = 0;

  // The file from process_pipeline_input_file is closed first so that its buffered data is flushed
  // before the stage reads it.
  if (p->input_stream) {
    FILE* s = p->input_stream;
    p->input_stream = nullptr;
    if (fclose(s) == EOF) {
      *err = errno;
      return "closing pipeline input file";
    }
  }

  if (p->next_input_name) {
    // The stage before wrote this file; it must have finished.
    pipeline_wait(p, false);
    in = p->ops->open_read(p, p->next_input_name, (flags & PEX_BINARY_INPUT) != 0);
    // errno is saved before free, which may change it.
    int saved = errno;
    if (p->next_input_name_owned) free(p->next_input_name);
    p->next_input_name = nullptr;
    p->next_input_name_owned = 0;
    if (in < 0) {
      *err = saved;
      errmsg = "open temporary file";
      goto fail;
    }
  } else {
    in = p->next_input;
    // next_input is -1 after a last stage or after process_pipeline_read_output took the pipe.
    if (in < 0) return "pipeline already complete";
  }
  // Taken over by this stage; a failure below leaves the pipeline complete.
  p->next_input = -1;

  // A last stage writes to outname (prefixed with temp_base under PEX_SUFFIX) or to the parent's
  // standard output; that file is never registered for removal.
  if (flags & PEX_LAST) {
    if (outname)
      out_path = (flags & PEX_SUFFIX) && p->temp_base ? concat_strings(p->temp_base, outname) : checked_strdup(outname);
    else
      out = standard_output;
  } else if (!use_pipes) {
    bool made = false;
    out_path = stage_temp_name(p, flags, outname, &made);
    if (!out_path) {
      errmsg = "could not create temporary file";
      goto fail;
    }
    if (made && !(p->flags & PEX_SAVE_TEMPS)) process_pipeline_remove_later(p, out_path);
    next_name = checked_strdup(out_path);
  } else if (!stage_pipe(p, (flags & PEX_BINARY_OUTPUT) != 0, &next_read, &out, err)) {
    errmsg = "pipe";
    goto fail;
  }
  if (out_path) {
    out = p->ops->open_write(p, out_path, (flags & PEX_BINARY_OUTPUT) != 0, (flags & PEX_STDOUT_APPEND) != 0);
    if (out < 0) {
      *err = errno;
      errmsg = "open temporary output file";
      goto fail;
    }
  }

  if (errname && (flags & PEX_STDERR_TO_PIPE)) {
    errmsg = "both ERRNAME and PEX_STDERR_TO_PIPE specified.";
    goto fail;
  }
  // An earlier stage's error pipe that has not yet been taken by process_pipeline_read_error
  // blocks another one.
  if (p->error_pipe >= 0) {
    errmsg = "PEX_STDERR_TO_PIPE used in the middle of pipeline";
    goto fail;
  }
  if (!errname) {
    if (flags & PEX_STDERR_TO_PIPE) {
      if (!stage_pipe(p, (flags & PEX_BINARY_ERROR) != 0, &error_read, &errdes, err)) {
        errmsg = "pipe";
        goto fail;
      }
    } else {
      errdes = standard_error;
    }
  } else {
    errdes = p->ops->open_write(p, errname, (flags & PEX_BINARY_ERROR) != 0, (flags & PEX_STDERR_APPEND) != 0);
    if (errdes < 0) {
      *err = errno;
      errmsg = "open error file";
      goto fail;
    }
  }

  {
    // exec_child sets errmsg and *err itself when it fails.
    int64_t child = p->ops->exec_child(p, flags, program, argv, env, in, out, errdes, next_read, &errmsg, err);
    if (child < 0) goto fail;
    p->children.push_back(child);
    p->child_count = static_cast<int32_t>(p->children.size());
  }
  // The pipeline state is updated only after the child started, so a failure leaves the previous
  // stage's output unclaimed.
  if (next_read >= 0) p->next_input = next_read;
  if (next_name) {
    p->next_input_name = next_name;
    p->next_input_name_owned = 1;
  }
  if (error_read >= 0) p->error_pipe = error_read;
  free(out_path);
  return nullptr;

fail:
  // Standard descriptors belong to the parent and are not closed. Standard input is handed back so
  // the pipeline can still be used.
  if (in > standard_input) p->ops->close(p, in);
  if (in == standard_input) p->next_input = standard_input;
  if (out >= 0 && out != standard_output) p->ops->close(p, out);
  if (errdes >= 0 && errdes != standard_error) p->ops->close(p, errdes);
  if (next_read >= 0) p->ops->close(p, next_read);
  if (error_read >= 0) p->ops->close(p, error_read);
  free(out_path);
  free(next_name);
  return errmsg;
}

FILE* process_pipeline_input_file(process_pipeline* p, uint32_t flags, const char* name) {
  // Allowed only before any stage has run and before any other input was set.
  if (p->child_count > 0 || p->next_input != standard_input || p->next_input_name) {
    errno = EINVAL;
    return nullptr;
  }
  bool made = false;
  char* path = stage_temp_name(p, flags, name, &made);
  if (!path) return nullptr;
  // Opened through stdio rather than the host table; the next stage's run closes it and then opens
  // the name.
  FILE* f = fopen(path, (flags & PEX_BINARY_OUTPUT) ? "wb" : "w");
  if (!f) {
    int saved = errno;
    free(path);
    errno = saved;
    return nullptr;
  }
  if (made && !(p->flags & PEX_SAVE_TEMPS)) process_pipeline_remove_later(p, path);
  p->input_stream = f;
  p->next_input_name = path;
  p->next_input_name_owned = 1;
  return f;
}

FILE* process_pipeline_input_pipe(process_pipeline* p, int binary) {
  // Requires PEX_USE_PIPES. The caller writes the FILE on the write end, and the read end becomes
  // the first stage's input.
  if (!(p->flags & PEX_USE_PIPES) || p->child_count > 0 || p->next_input != standard_input || p->next_input_name) {
    errno = EINVAL;
    return nullptr;
  }
  int fds[2];
  if (p->ops->pipe(p, fds, binary) < 0) return nullptr;
  FILE* f = p->ops->fdopen_write(p, fds[1], binary);
  if (!f) {
    int saved = errno;
    p->ops->close(p, fds[0]);
    p->ops->close(p, fds[1]);
    errno = saved;
    return nullptr;
  }
  p->next_input = fds[0];
  return f;
}

FILE* process_pipeline_read_output(process_pipeline* p, int binary) {
  // Taken when the last stage run wrote a temporary file (it lacked PEX_LAST). Every child is
  // waited for before the file is read.
  if (p->next_input_name) {
    pipeline_wait(p, false);
    FILE* f = fopen(p->next_input_name, binary ? "rb" : "r");
    int saved = errno;
    if (p->next_input_name_owned) free(p->next_input_name);
    p->next_input_name = nullptr;
    p->next_input_name_owned = 0;
    // The stream is kept so that process_pipeline_free closes it; the caller must not fclose it
    // too.
    p->output_stream = f;
    errno = saved;
    return f;
  }
  // Standard input (no stage yet) or -1 (output already taken or sent elsewhere) gives EINVAL.
  if (p->next_input <= standard_input) {
    errno = EINVAL;
    return nullptr;
  }
  FILE* f = p->ops->fdopen_read(p, p->next_input, binary);
  if (!f) return nullptr;
  p->next_input = -1;
  p->output_stream = f;
  return f;
}

FILE* process_pipeline_read_error(process_pipeline* p, int binary) {
  if (p->error_pipe < 0) {
    errno = EINVAL;
    return nullptr;
  }
  FILE* f = p->ops->fdopen_read(p, p->error_pipe, binary);
  if (!f) return nullptr;
  // Marking the pipe taken lets a later stage ask for an error pipe again.
  p->error_pipe = -1;
  p->error_stream = f;
  return f;
}

int process_pipeline_statuses(process_pipeline* p, int32_t count, int32_t* out) {
  // When any wait fails, 0 is returned and out is left untouched. Slots past child_count get 0,
  // e.g. count 3 with two children sets out[2] = 0.
  if (!pipeline_wait(p, false)) return 0;
  for (int32_t i = 0; i < count; ++i) out[i] = i < p->child_count ? p->statuses[static_cast<size_t>(i)] : 0;
  return 1;
}

int process_pipeline_times(process_pipeline* p, int32_t count, process_times* out) {
  if (!(p->flags & PEX_RECORD_TIMES)) return 0;
  if (!pipeline_wait(p, false)) return 0;
  for (int32_t i = 0; i < count; ++i) out[i] = i < p->child_count ? p->times[static_cast<size_t>(i)] : process_times{};
  return 1;
}

void process_pipeline_free(process_pipeline* p) {
  if (!p) return;
  // The check against standard_input skips both -1 and the parent's standard input.
  if (p->next_input > standard_input) p->ops->close(p, p->next_input);
  if (p->error_pipe > standard_input) p->ops->close(p, p->error_pipe);
  // An input file never handed to a stage is closed too, so nothing leaks.
  if (p->input_stream) fclose(p->input_stream);
  if (p->output_stream) fclose(p->output_stream);
  if (p->error_stream) fclose(p->error_stream);
  if (p->waited_count < p->child_count) {
    // Times are no longer wanted, so pipeline_wait neither resizes times nor asks the host for
    // them; done = true tells the host wait that the pipeline is being freed.
    p->flags &= ~static_cast<uint32_t>(PEX_RECORD_TIMES);
    pipeline_wait(p, true);
  }
  if (p->next_input_name_owned) free(p->next_input_name);
  // Files are removed only after every child has been waited for.
  for (const std::string& name : p->remove_names) host_remove_file(name.c_str());
  if (p->ops->cleanup) p->ops->cleanup(p);
  delete p;
}

const char* run_program_once(uint32_t flags, const char* program, char* const* argv, const char* program_name,
                             const char* outname, const char* errname, int32_t* status, int* err) {
  process_pipeline* p = process_pipeline_new(0, program_name, nullptr);
  const char* msg = process_pipeline_run_stage(p, flags, program, argv, outname, errname, err);
  // The status is read only when the stage started; a failed wait becomes a message with *err 0.
  if (!msg && !process_pipeline_statuses(p, 1, status)) {
    *err = 0;
    msg = "pex_get_status failed";
  }
  process_pipeline_free(p);
  return msg;
}
