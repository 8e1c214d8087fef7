// Process execution: running programs singly or as a pipeline whose stages pass
// output on through pipes or temporary files, and collecting exit statuses.  The
// common layer works through a table of host operations; this host's table
// spawns with an argument vector and never through a shell.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Pipeline flags.
enum : uint32_t {
  PEX_RECORD_TIMES = 0x1,
  PEX_USE_PIPES = 0x2,
  PEX_SAVE_TEMPS = 0x4,
};

// Run flags of a stage.
enum : uint32_t {
  PEX_LAST = 0x1,
  PEX_SEARCH = 0x2,
  PEX_SUFFIX = 0x4,
  PEX_STDERR_TO_STDOUT = 0x8,
  PEX_BINARY_INPUT = 0x10,
  PEX_BINARY_OUTPUT = 0x20,
  PEX_STDERR_TO_PIPE = 0x40,
  PEX_BINARY_ERROR = 0x80,
  PEX_STDOUT_APPEND = 0x100,
  PEX_STDERR_APPEND = 0x200,
};

// Processor times of one child.
struct process_times {
  int32_t user_seconds;
  int32_t user_microseconds;
  int32_t system_seconds;
  int32_t system_microseconds;
};

struct process_pipeline_ops;

struct process_pipeline {
  uint32_t flags;
  const char* program_name;  // for messages; not copied
  const char* temp_base;     // not copied
  int next_input;            // what the next stage reads; -1 once the last stage started
  char* next_input_name;
  int32_t next_input_name_owned;
  int error_pipe;  // read end of the last stage's error pipe, or -1
  int32_t child_count;
  std::vector<int64_t> children;
  std::vector<int32_t> statuses;
  std::vector<process_times> times;
  int32_t waited_count;
  FILE* input_stream;
  FILE* output_stream;
  FILE* error_stream;
  std::vector<std::string> remove_names;  // files removed when the pipeline is freed
  const process_pipeline_ops* ops;
  void* host_data;
};

// The host operations, in their fixed slot order.  An absent cleanup is null.
struct process_pipeline_ops {
  int (*open_read)(process_pipeline* p, const char* name, int binary);
  int (*open_write)(process_pipeline* p, const char* name, int binary, int append);
  // Starts a child; its handle, or -1 with *errmsg and *err set.
  int64_t (*exec_child)(process_pipeline* p, uint32_t flags, const char* program, char* const* argv, char* const* env,
                        int in, int out, int errdes, int toclose, const char** errmsg, int* err);
  int (*close)(process_pipeline* p, int fd);
  int (*wait)(process_pipeline* p, int64_t child, int32_t* status, process_times* time, int done, const char** errmsg,
              int* err);
  int (*pipe)(process_pipeline* p, int* fds, int binary);
  FILE* (*fdopen_read)(process_pipeline* p, int fd, int binary);
  FILE* (*fdopen_write)(process_pipeline* p, int fd, int binary);
  void (*cleanup)(process_pipeline* p);
};

// This host's table.
extern const process_pipeline_ops process_pipeline_host_ops;

process_pipeline* process_pipeline_new(uint32_t flags, const char* program_name, const char* temp_base);
process_pipeline* process_pipeline_create(uint32_t flags, const char* program_name, const char* temp_base,
                                          const process_pipeline_ops* ops);

// Each returns null when the stage started, else a message to be reported with *err.
const char* process_pipeline_run_stage(process_pipeline* p, uint32_t flags, const char* program, char* const* argv,
                                       const char* outname, const char* errname, int* err);
const char* process_pipeline_run_stage_env(process_pipeline* p, uint32_t flags, const char* program, char* const* argv,
                                           char* const* env, const char* outname, const char* errname, int* err);

FILE* process_pipeline_input_file(process_pipeline* p, uint32_t flags, const char* name);
FILE* process_pipeline_input_pipe(process_pipeline* p, int binary);
FILE* process_pipeline_read_output(process_pipeline* p, int binary);
FILE* process_pipeline_read_error(process_pipeline* p, int binary);

int process_pipeline_statuses(process_pipeline* p, int32_t count, int32_t* out);
int process_pipeline_times(process_pipeline* p, int32_t count, process_times* out);
void process_pipeline_free(process_pipeline* p);

// Records a file for removal when the pipeline is freed (the host table's
// response files use it too).
void process_pipeline_remove_later(process_pipeline* p, const char* name);

// Runs one program to completion; null with *status set, else a message with *err.
const char* run_program_once(uint32_t flags, const char* program, char* const* argv, const char* program_name,
                             const char* outname, const char* errname, int32_t* status, int* err);
