// C type names of CTF types: a declarator collects the nodes of a type chain
// in four precedence lists (base, pointer, array, function) and prints them
// in C declarator order, with parentheses where a pointer binds to an array
// or function.  Used for messages and by library users, not by the link.
#include "dorvel/ctf-impl.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Indexes into the declarator's four node lists, printed in this order: the base type and its
// qualifiers, then pointers, then array bounds, then function argument lists.
enum decl_prec { PREC_BASE = 0, PREC_POINTER = 1, PREC_ARRAY = 2, PREC_FUNCTION = 3, PREC_COUNT = 4 };

// One type in the chain being named. cdn_count holds the element count for an array node and 1 for
// every other kind.
struct decl_node {
  ctf_list cdn_list;
  ctf_id_t cdn_type;
  uint32_t cdn_kind;
  uint32_t cdn_count;
};
}  // namespace

// cd_order gives the order in which each list got its first node, with -1 for an unused list.
// cd_ordp is the next order number. cd_qualp is the list that const, volatile and restrict nodes
// join. cd_err keeps the first error, and cd_enomem records a failed text append.
struct ctf_declarator {
  ctf_list cd_nodes[PREC_COUNT];
  int cd_order[PREC_COUNT];
  int cd_qualp;
  int cd_ordp;
  int cd_err;
  char* cd_buf;
  bool cd_enomem;
};

// Nested types and argument lists stop here; only a cyclic dict goes deeper.
constexpr int max_decl_depth = 1024;

// The memset leaves every list empty, cd_qualp at PREC_BASE and cd_ordp at 0. The loop then marks
// each list as not yet used.
void ctf_declarator_init(ctf_declarator* cd) {
  memset(cd, 0, sizeof *cd);
  for (int& order : cd->cd_order) order = -1;
}

// Frees every node and any text still held. Text taken by ctf_declarator_take_text is not freed
// here, because that call nulls cd_buf.
void ctf_declarator_free(ctf_declarator* cd) {
  for (ctf_list& list : cd->cd_nodes) {
    decl_node* n = ctf_list_first<decl_node>(&list);
    while (n) {
      decl_node* next = ctf_list_next(n);
      free(n);
      n = next;
    }
    list = ctf_list{};
  }
  free(cd->cd_buf);
  cd->cd_buf = nullptr;
}

// Pushes the referenced type first, so nodes are added innermost first. For `const int *` that
// adds int, then const (at cd_qualp == PREC_BASE), then *. The depth limit stops a reference
// cycle.
static void push_at(ctf_declarator* cd, ctf_dict* dict, ctf_id_t type, int depth) {
  if (cd->cd_err) return;
  if (depth > max_decl_depth) {
    cd->cd_err = CTF_ERR_CORRUPT;
    return;
  }
  ctf_dict* owner = dict;
  ctf_type_view v;
  // The lookup may switch owner to the dict that holds the record, so names are read through
  // owner.
  if (!ctf_type_record_of(&owner, type, &v)) {
    cd->cd_err = ctf_last_error(dict);
    return;
  }
  int prec = PREC_BASE;
  bool qualifier = false;
  uint32_t count = 1;
  switch (v.ctv_kind) {
    case CTF_K_POINTER:
      push_at(cd, dict, v.ctv_size_or_type, depth + 1);
      prec = PREC_POINTER;
      break;
    case CTF_K_ARRAY: {
      ctf_array_info ai;
      if (ctf_array_info_of(dict, type, &ai) < 0) {
        cd->cd_err = ctf_last_error(dict);
        return;
      }
      push_at(cd, dict, ai.ctr_contents, depth + 1);
      prec = PREC_ARRAY;
      count = ai.ctr_nelems;
      break;
    }
    case CTF_K_FUNCTION:
      push_at(cd, dict, v.ctv_size_or_type, depth + 1);
      prec = PREC_FUNCTION;
      break;
    // A typedef with no name adds no node and its target is pushed in its place. A named typedef
    // becomes a base node, and its name stands for the whole chain beneath it.
    case CTF_K_TYPEDEF: {
      const char* name = ctf_name_raw(owner, v.ctv_name);
      if (!name || !*name) {
        push_at(cd, dict, v.ctv_size_or_type, depth + 1);
        return;
      }
      break;
    }
    case CTF_K_VOLATILE:
    case CTF_K_CONST:
    case CTF_K_RESTRICT:
      push_at(cd, dict, v.ctv_size_or_type, depth + 1);
      prec = cd->cd_qualp;
      qualifier = true;
      break;
    // A slice adds no node of its own; only the type it refers to is named.
    case CTF_K_SLICE:
      push_at(cd, dict, ctf_referenced_type(dict, type), depth + 1);
      return;
    default:
      break;
  }
  // If a nested push failed, no node is added for this level.
  if (cd->cd_err) return;
  decl_node* node = static_cast<decl_node*>(calloc(1, sizeof(decl_node)));
  if (!node) {
    cd->cd_err = CTF_SYS_EAGAIN;
    return;
  }
  node->cdn_type = type;
  node->cdn_kind = v.ctv_kind;
  node->cdn_count = count;
  // Only the first node of a list sets its order, so cd_order ranks lists by when each was first
  // used.
  if (ctf_list_is_empty(&cd->cd_nodes[prec])) cd->cd_order[prec] = cd->cd_ordp++;
  // After a pointer, later qualifiers go to the pointer list. For `int *const` that puts const
  // after the star.
  if (cd->cd_qualp < prec && prec == PREC_POINTER) cd->cd_qualp = PREC_POINTER;
  // Qualifiers of a base type print before its name.
  if (qualifier && prec == PREC_BASE)
    ctf_list_prepend(&cd->cd_nodes[prec], node);
  else
    ctf_list_append(&cd->cd_nodes[prec], node);
}

void ctf_declarator_push(ctf_declarator* cd, ctf_dict* dict, ctf_id_t type) { push_at(cd, dict, type, 0); }

void ctf_declarator_print(ctf_declarator* cd, const char* format, ...) {
  if (cd->cd_enomem) return;
  va_list ap;
  va_start(ap, format);
  char* piece = nullptr;
  int n = vasprintf(&piece, format, ap);
  va_end(ap);
  // If vasprintf fails (n < 0), joined stays null and the failure path runs. The first piece is
  // appended to an empty heap string.
  char* joined = n >= 0 ? ctf_str_append(cd->cd_buf ? cd->cd_buf : strdup(""), piece) : nullptr;
  free(piece);
  // After a failed append the whole text is dropped, and every later print does nothing.
  if (!joined) {
    free(cd->cd_buf);
    cd->cd_buf = nullptr;
    cd->cd_enomem = true;
    return;
  }
  cd->cd_buf = joined;
}

// Hands the text to the caller, who must free it. It is null if nothing was printed.
char* ctf_declarator_take_text(ctf_declarator* cd) {
  char* text = cd->cd_buf;
  cd->cd_buf = nullptr;
  return text;
}

static char* type_name_at(ctf_dict* dict, ctf_id_t type, int depth);

// Appends one node; false with the error in cd_err.
static bool print_node(ctf_declarator* cd, ctf_dict* dict, const decl_node* n, int depth) {
  ctf_dict* owner = dict;
  ctf_type_view v;
  if (!ctf_type_record_of(&owner, n->cdn_type, &v)) {
    cd->cd_err = ctf_last_error(dict);
    return false;
  }
  const char* name = ctf_name_raw(owner, v.ctv_name);
  if (!name) name = "";
  switch (n->cdn_kind) {
    case CTF_K_UNKNOWN:
      if (*name)
        ctf_declarator_print(cd, "(nonrepresentable type %s)", name);
      else
        ctf_declarator_print(cd, "(nonrepresentable type)");
      return true;
    case CTF_K_POINTER:
      ctf_declarator_print(cd, "*");
      return true;
    case CTF_K_ARRAY:
      ctf_declarator_print(cd, "[%u]", n->cdn_count);
      return true;
    case CTF_K_FUNCTION: {
      ctf_func_info fi;
      if (ctf_function_info(dict, n->cdn_type, &fi) < 0) {
        cd->cd_err = ctf_last_error(dict);
        return false;
      }
      // At least one slot is allocated, so a function with no arguments still gets a non-null
      // buffer.
      ctf_id_t* args = static_cast<ctf_id_t*>(calloc(fi.ctc_argc ? fi.ctc_argc : 1, sizeof(ctf_id_t)));
      if (!args || ctf_function_args(dict, n->cdn_type, fi.ctc_argc, args) < 0) {
        cd->cd_err = args ? ctf_last_error(dict) : CTF_SYS_ENOMEM;
        free(args);
        return false;
      }
      ctf_declarator_print(cd, "(*) (");
      // A ", " follows each argument except the last, and also the last when the function is
      // variadic. Two arguments plus varargs print `(*) (int, char *, ...)`. Each argument is
      // named one level deeper, so it counts toward max_decl_depth.
      for (uint32_t i = 0; i < fi.ctc_argc; i++) {
        char* arg = type_name_at(dict, args[i], depth + 1);
        if (!arg) {
          cd->cd_err = ctf_last_error(dict);
          free(args);
          return false;
        }
        bool last = i + 1 == fi.ctc_argc;
        ctf_declarator_print(cd, "%s%s", arg, !last || (fi.ctc_flags & CTF_FUNC_VARARG) ? ", " : "");
        free(arg);
      }
      free(args);
      if (fi.ctc_flags & CTF_FUNC_VARARG) ctf_declarator_print(cd, "...");
      ctf_declarator_print(cd, ")");
      return true;
    }
    case CTF_K_STRUCT:
    case CTF_K_UNION:
    case CTF_K_ENUM:
    case CTF_K_FORWARD: {
      // A forward names the kind it stands for in its size-or-type word.
      uint32_t tagged = n->cdn_kind == CTF_K_FORWARD ? v.ctv_size_or_type : n->cdn_kind;
      const char* keyword = tagged == CTF_K_STRUCT  ? "struct"
                            : tagged == CTF_K_UNION ? "union"
                            : tagged == CTF_K_ENUM  ? "enum"
                                                    : nullptr;
      if (!keyword) {
        cd->cd_err = CTF_ERR_CORRUPT;
        return false;
      }
      ctf_declarator_print(cd, "%s %s", keyword, name);
      return true;
    }
    case CTF_K_VOLATILE:
      ctf_declarator_print(cd, "volatile");
      return true;
    case CTF_K_CONST:
      ctf_declarator_print(cd, "const");
      return true;
    case CTF_K_RESTRICT:
      ctf_declarator_print(cd, "restrict");
      return true;
    // Named types such as integers and named typedefs print their name. An empty name here counts
    // as corruption.
    default:
      if (!*name) {
        cd->cd_err = CTF_ERR_CORRUPT;
        return false;
      }
      ctf_declarator_print(cd, "%s", name);
      return true;
  }
}

static char* type_name_at(ctf_dict* dict, ctf_id_t type, int depth) {
  // With no dict there is nowhere to record an error, so only null is returned.
  if (!dict && type == CTF_ERR) return nullptr;
  if (!dict) return nullptr;
  if (depth > max_decl_depth) return ctf_set_errno(dict, CTF_ERR_CORRUPT), nullptr;
  ctf_declarator cd;
  ctf_declarator_init(&cd);
  ctf_declarator_push(&cd, dict, type);
  if (cd.cd_err) {
    ctf_set_errno(dict, cd.cd_err);
    ctf_declarator_free(&cd);
    return nullptr;
  }
  // A list's order is larger than its index only when a later list was started first. For `int
  // (*)[3]`, int gets 0, [3] gets 1 and * gets 2. So ptr is true, and the pointer list is printed
  // as `(*)`, giving `int (*)[3]`. For `int *[3]` the orders are 0, 1 and 2, so no parentheses are
  // printed.
  bool ptr = cd.cd_order[PREC_POINTER] > PREC_POINTER;
  bool arr = cd.cd_order[PREC_ARRAY] > PREC_ARRAY;
  int closing = arr ? PREC_ARRAY : ptr ? PREC_POINTER : -1;
  int opening = ptr ? PREC_POINTER : arr ? PREC_ARRAY : -1;
  // Starting as POINTER keeps a space from being printed before the first node.
  uint32_t prev_kind = CTF_K_POINTER;
  for (int prec = PREC_BASE; prec < PREC_COUNT && !cd.cd_err; prec++) {
    bool opened = false;
    for (decl_node* n = ctf_list_first<decl_node>(&cd.cd_nodes[prec]); n; n = ctf_list_next(n)) {
      // Nodes are separated by a space, except after a pointer or an array bound.
      if (prev_kind != CTF_K_POINTER && prev_kind != CTF_K_ARRAY) ctf_declarator_print(&cd, " ");
      if (prec == opening && !opened) {
        ctf_declarator_print(&cd, "(");
        opened = true;
      }
      // A failed node ends this list. cd_err is now set, so the outer loop ends too.
      if (!print_node(&cd, dict, n, depth)) break;
      prev_kind = n->cdn_kind;
    }
    if (prec == closing) ctf_declarator_print(&cd, ")");
  }
  if (cd.cd_err || cd.cd_enomem) {
    ctf_set_errno(dict, cd.cd_err ? cd.cd_err : CTF_SYS_ENOMEM);
    ctf_declarator_free(&cd);
    return nullptr;
  }
  char* text = ctf_declarator_take_text(&cd);
  ctf_declarator_free(&cd);
  // If every list was empty, an empty string is returned instead of null.
  if (!text) text = strdup("");
  if (!text) ctf_set_errno(dict, CTF_SYS_ENOMEM);
  return text;
}

char* ctf_type_name_new(ctf_dict* dict, ctf_id_t type) { return type_name_at(dict, type, 0); }

// Always returns the full name length. At most size - 1 bytes are copied, followed by a NUL. For a
// 10-character name and size 4, it copies 3 bytes, returns 10 and sets CTF_ERR_NAME_LEN.
int64_t ctf_type_name_length(ctf_dict* dict, ctf_id_t type, char* buffer, size_t size) {
  char* name = ctf_type_name_new(dict, type);
  if (!name) return -1;
  size_t len = strlen(name);
  if (buffer && size > 0) {
    size_t n = len < size ? len : size - 1;
    memcpy(buffer, name, n);
    buffer[n] = '\0';
  }
  free(name);
  if (len >= size) ctf_set_errno(dict, CTF_ERR_NAME_LEN);
  return static_cast<int64_t>(len);
}

char* ctf_type_name_into(ctf_dict* dict, ctf_id_t type, char* buffer, size_t size) {
  int64_t len = ctf_type_name_length(dict, type, buffer, size);
  // The buffer is returned only when the whole name fit. A truncated name gives null, even though
  // the buffer holds its first bytes.
  if (len < 0 || static_cast<uint64_t>(len) >= size) return nullptr;
  return buffer;
}
