/* A small dynamic loader for 32-bit SPARC Linux programs, test infrastructure
   for ek: run as `qemu-sparc sparc-loader [options] PROGRAM ARGS...` (or named
   as a program's interpreter), it maps the executable or PIE and the shared
   objects its DT_NEEDED entries name, applies their dynamic relocations, runs
   the libraries' initializers and jumps to the entry point with a fresh
   initial stack.  Everything read from a file is bounds-checked; bad input
   ends with a message on standard error and exit status 127. */

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef unsigned char u8;

/* Takes a system call number and up to six arguments and returns the raw result; callers treat
   negative results as failures, and for mmap and mprotect any result from 0xfffff001 up. */
int loader_syscall(int number, int a, int b, int c, int d, int e, int f);
/* Jumps to entry with the stack pointer at the argc word and the thread pointer set, and does not
   return. */
void loader_enter(u32 entry, u32* argc_address, u32 thread_pointer) __attribute__((noreturn));
/* Called once for each instruction word written, so that instruction fetch sees the patched word. */
void loader_flush(u32 address);

/* Linux SPARC32 system calls and their constants. */
enum {
  sys_exit = 1,
  sys_read = 3,
  sys_write = 4,
  sys_open = 5,
  sys_close = 6,
  sys_lseek = 19,
  sys_mmap = 71,
  sys_mprotect = 74,
  sys_exit_group = 188,
  prot_read = 1,
  prot_write = 2,
  prot_exec = 4,
  map_private = 0x2,
  map_fixed = 0x10,
  map_anonymous = 0x20,
  seek_set = 0,
  seek_end = 2,
  /* All page rounding in the loader assumes 4096-byte pages. */
  page_size = 4096,
};

/* ELF constants. */
enum {
  et_exec = 2,
  et_dyn = 3,
  em_sparc = 2,
  em_sparc32plus = 18,
  pt_load = 1,
  pt_dynamic = 2,
  pt_interp = 3,
  pt_phdr = 6,
  pt_tls = 7,
  pt_gnu_relro = 0x6474e552,
  pf_x = 1,
  pf_w = 2,
  pf_r = 4,
  dt_null = 0,
  dt_needed = 1,
  dt_pltrelsz = 2,
  dt_hash = 4,
  dt_strtab = 5,
  dt_symtab = 6,
  dt_rela = 7,
  dt_relasz = 8,
  dt_relaent = 9,
  dt_strsz = 10,
  dt_syment = 11,
  dt_init = 12,
  dt_soname = 14,
  dt_rpath = 15,
  dt_symbolic = 16,
  dt_rel = 17,
  dt_pltrel = 20,
  dt_textrel = 22,
  dt_jmprel = 23,
  dt_init_array = 25,
  dt_init_arraysz = 27,
  dt_runpath = 29,
  dt_flags = 30,
  dt_gnu_hash = 0x6ffffef5,
  dt_versym = 0x6ffffff0,
  dt_verdef = 0x6ffffffc,
  dt_verdefnum = 0x6ffffffd,
  dt_verneed = 0x6ffffffe,
  dt_verneednum = 0x6fffffff,
  df_symbolic = 0x2,
  df_textrel = 0x4,
  stb_local = 0,
  stb_weak = 2,
  stt_section = 3,
  stt_tls = 6,
  shn_undef = 0,
  at_null = 0,
  at_phdr = 3,
  at_phent = 4,
  at_phnum = 5,
  at_base = 7,
  at_entry = 9,
  r_none = 0,
  r_copy = 19,
  r_glob_dat = 20,
  r_jmp_slot = 21,
  r_relative = 22,
  r_dtpmod32 = 74,
  r_dtpoff32 = 76,
  r_tpoff32 = 78,
  r_jmp_irel = 248,
  r_irelative = 249,
  /* Bytes reserved at and above the thread pointer; setup_tls stores the thread pointer itself in
     the first word. */
  tcb_size = 64,
  /* Bounds the module table, each module's DT_NEEDED list and the TLS module indices, which run
     from 1 to this value. */
  max_modules = 32,
  max_dirs = 16,
};

/* ---- output and failure ---- */

static void put(const char* s) {
  /* One write to standard error with no check of the result; output goes out even while the loader
     is failing. */
  u32 n = 0;
  while (s[n]) n++;
  loader_syscall(sys_write, 2, (int)s, (int)n, 0, 0, 0);
}
/* Prints exactly eight hex digits, filling from the lowest nibble at buf[9] leftwards, so 0x1f
   prints as 0x0000001f. */
static void put_hex(u32 v) {
  char buf[11];
  buf[0] = '0';
  buf[1] = 'x';
  for (int i = 9; i >= 2; i--, v >>= 4) buf[i] = "0123456789abcdef"[v & 15];
  buf[10] = 0;
  put(buf);
}
/* Fills digits from the end of the buffer; the do-while prints 0 as "0", and 11 characters hold
   the ten digits of 4294967295. */
static void put_dec(u32 v) {
  char buf[12];
  int i = 11;
  buf[11] = 0;
  do buf[--i] = (char)('0' + v % 10);
  while ((v /= 10) != 0);
  put(buf + i);
}
/* exit_group ends every thread; the loop retries both calls so the function cannot return even if
   a call comes back. */
__attribute__((noreturn)) static void quit(void) {
  for (;;) {
    loader_syscall(sys_exit_group, 127, 0, 0, 0, 0, 0);
    loader_syscall(sys_exit, 127, 0, 0, 0, 0, 0);
  }
}
/* "sparc-loader: A B C\n" and exit 127. */
__attribute__((noreturn)) static void fail(const char* a, const char* b, const char* c) {
  put("sparc-loader: ");
  put(a);
  put(b);
  put(c);
  put("\n");
  quit();
}
/* Prints the value in hex after the description, e.g. "sparc-loader: lib.so: bad .hash at
   0x00012345". */
__attribute__((noreturn)) static void fail_at(const char* file, const char* what, u32 value) {
  put("sparc-loader: ");
  put(file);
  put(": ");
  put(what);
  put(" ");
  put_hex(value);
  put("\n");
  quit();
}

/* The compiler may call these; volatile keeps it from turning the loops back into calls. */
void* memcpy(void* to, const void* from, u32 n) {
  volatile u8* t = to;
  const u8* f = from;
  while (n--) *t++ = *f++;
  return to;
}
/* Writes one byte at a time; only the low eight bits of c are stored. */
void* memset(void* to, int c, u32 n) {
  volatile u8* t = to;
  while (n--) *t++ = (u8)c;
  return to;
}
/* Advances while both strings agree and a has not ended; they are equal only when both end at the
   same place. */
static int str_eq(const char* a, const char* b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}
static u32 str_len(const char* s) {
  u32 n = 0;
  while (s[n]) n++;
  return n;
}
/* Reads s only as far as the prefix's length or the first mismatch, so s may be shorter than the
   prefix. */
static int has_prefix(const char* s, const char* prefix) {
  while (*prefix)
    if (*s++ != *prefix++) return 0;
  return 1;
}

/* ---- memory ---- */

static int bad_address(int r) { return (u32)r >= 0xfffff001u; }

/* Anonymous private memory, readable, writable and executable; without fixed the address is only a
   hint, so callers that need a place compare the result. */
static u8* map_anon(u32 address, u32 size, int fixed) {
  int r = loader_syscall(sys_mmap, (int)address, (int)size, prot_read | prot_write | prot_exec,
                         map_private | map_anonymous | (fixed ? map_fixed : 0), -1, 0);
  if (bad_address(r)) return 0;
  return (u8*)r;
}

/* A bump allocator: memory is handed out from the current chunk and never freed; whatever is left
   of an old chunk is abandoned when a new one is mapped. */
static u8* arena;
static u32 arena_left;
static void* alloc(u32 n) {
  /* Rounds up to 8 so every block stays 8-byte aligned in a page-aligned chunk, e.g. 13 becomes
     16. */
  n = (n + 7) & ~7u;
  if (n > arena_left) {
    /* New chunks are 1 MiB, or the request rounded up to whole pages when larger: 0x100005 bytes
       gets 0x101000. */
    u32 chunk = n > (1u << 20) ? (n + page_size - 1) & ~(page_size - 1u) : (1u << 20);
    arena = map_anon(0, chunk, 0);
    if (!arena) fail("out of memory", "", "");
    arena_left = chunk;
  }
  void* p = arena;
  arena += n;
  arena_left -= n;
  return p;
}
/* Copies exactly n bytes and adds a terminator, so s need not be terminated at n. */
static char* str_dup(const char* s, u32 n) {
  char* d = alloc(n + 1);
  memcpy(d, s, n);
  d[n] = 0;
  return d;
}

/* Big-endian fields of the file image, which may be unaligned. */
static u32 get32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
/* Reads a 16-bit field at any alignment, most significant byte first. */
static u32 get16(const u8* p) { return (u32)p[0] << 8 | p[1]; }

/* ---- modules ---- */

struct segment {
  /* The ELF32 program header fields this loader uses; p_paddr is not kept. */
  u32 type, offset, vaddr, filesz, memsz, flags, align;
};

/* One loaded object; modules[0] is the program and libraries follow in load order. base is the
   bias added to link-time addresses (0 for ET_EXEC), and entry and phdr_address hold run-time
   addresses once the module is mapped. */
struct module {
  const char* path;
  const char* soname;
  u32 base;
  struct segment* segs;
  u32 nsegs;
  u32 entry;
  u32 phdr_address;
  u32 is_dynamic_object;
  /* From .dynamic, as run-time addresses. */
  u32 dynamic;
  /* Points into the mapped .dynstr; dyn_string checks offsets against strsz before any name is
     used. */
  const char* strtab;
  u32 strsz;
  /* nsyms is not stored in the file: read_dynamic derives it from .hash or .gnu.hash and checks
     the whole table against the segments. */
  u32 symtab, nsyms;
  u32 hash, gnu_hash;
  u32 rela, relasz, jmprel, pltrelsz;
  u32 versym, verdef, verdefnum, verneed, verneednum;
  u32 init, init_array, init_arraysz;
  /* String-table offsets of the DT_NEEDED names, kept in file order and turned into names by
     load_needed. */
  u32 needed[max_modules];
  u32 nneeded;
  /* The has_ flags exist because an offset of 0 is a valid string offset. */
  u32 rpath, runpath, has_rpath, has_runpath;
  u32 textrel, symbolic;
  /* Thread-local storage. */
  u32 tls_index, tls_image, tls_filesz, tls_memsz, tls_align, tls_offset;
};

/* The order here is the lookup order of resolve and the reverse of the relocation order in
   loader_main. */
static struct module modules[max_modules];
static u32 nmodules;
static const char* library_path;
static int hash_choice; /* 0 any, 1 .hash only, 2 .gnu.hash only */
/* 0 prints nothing, 1 reports each library loaded, 2 also reports each symbol binding. */
static int trace;

/* The module's memory from address a, n bytes, or a failure naming what was read. */
static void* at(struct module* m, u32 a, u32 n, const char* what) {
  for (u32 i = 0; i < m->nsegs; i++) {
    struct segment* s = &m->segs[i];
    if (s->type != pt_load) continue;
    u32 start = m->base + s->vaddr;
    if (a >= start && n <= s->memsz && a - start <= s->memsz - n) return (void*)a;
  }
  fail_at(m->path, what, a);
}
/* The same test as at(), but it returns the segment, or 0, instead of failing. */
static struct segment* segment_of(struct module* m, u32 a, u32 n) {
  for (u32 i = 0; i < m->nsegs; i++) {
    struct segment* s = &m->segs[i];
    if (s->type != pt_load) continue;
    u32 start = m->base + s->vaddr;
    if (a >= start && n <= s->memsz && a - start <= s->memsz - n) return s;
  }
  return 0;
}
static u32 load32(struct module* m, u32 a, const char* what) {
  /* The check for 4-byte alignment comes before the load, so the native word load cannot trap. On
     this big-endian machine that load reads the same value get32 would. */
  if (a & 3) fail_at(m->path, what, a);
  return *(u32*)at(m, a, 4, what);
}
/* Scans for a terminator inside strsz, so a returned name cannot run past the table. */
static const char* dyn_string(struct module* m, u32 offset) {
  if (!m->strtab || offset >= m->strsz) fail_at(m->path, "string offset out of range:", offset);
  for (u32 i = offset; i < m->strsz; i++)
    if (m->strtab[i] == 0) return m->strtab + offset;
  fail_at(m->path, "unterminated string at offset", offset);
}

/* Reads a whole file into fresh memory. */
static u8* read_file(const char* path, u32* size, int must_exist) {
  /* Only a failed open is a soft failure when must_exist is 0; seek or read errors fail in every
     case. */
  int fd = loader_syscall(sys_open, (int)path, 0, 0, 0, 0, 0);
  if (fd < 0) {
    if (must_exist) fail(path, ": cannot open", "");
    return 0;
  }
  /* The size comes from seeking to the end and back to the start. */
  int end = loader_syscall(sys_lseek, fd, 0, seek_end, 0, 0, 0);
  if (end < 0 || loader_syscall(sys_lseek, fd, 0, seek_set, 0, 0, 0) != 0) fail(path, ": cannot read", "");
  if ((u32)end > (64u << 20)) fail(path, ": file too large", "");
  /* Rounding end+page_size down adds a page when the size is an exact multiple, so 0x1000 bytes
     map 0x2000 and an empty file still maps one page. */
  u8* buf = map_anon(0, ((u32)end + page_size) & ~(page_size - 1u), 0);
  if (!buf) fail("out of memory", "", "");
  u32 got = 0;
  while (got < (u32)end) {
    /* Repeats short reads until size bytes are in; a result of 0 or less before that, such as a
       file that shrank, fails. */
    int r = loader_syscall(sys_read, fd, (int)(buf + got), (int)((u32)end - got), 0, 0, 0);
    if (r <= 0) fail(path, ": cannot read", "");
    got += (u32)r;
  }
  loader_syscall(sys_close, fd, 0, 0, 0, 0, 0);
  *size = (u32)end;
  return buf;
}

/* Offsets follow the ELF32 program header: type 0, offset 4, vaddr 8, filesz 16, memsz 20, flags
   24, align 28; p_paddr at 12 is skipped. */
static void read_segment(struct segment* s, const u8* p) {
  s->type = get32(p);
  s->offset = get32(p + 4);
  s->vaddr = get32(p + 8);
  s->filesz = get32(p + 16);
  s->memsz = get32(p + 20);
  s->flags = get32(p + 24);
  s->align = get32(p + 28);
}

/* Checks the ELF header and program headers of a file image and maps its
   loadable segments: an executable at its own addresses, a shared object or
   PIE wherever the system puts it. */
static struct module* map_module(const char* path, const u8* file, u32 size, int want_type) {
  if (nmodules == max_modules) fail(path, ": too many modules", "");
  struct module* m = &modules[nmodules];
  m->path = path;
  /* 52 bytes is the size of an ELF32 header, so every header field read below lies inside the
     file. */
  if (size < 52 || file[0] != 0x7f || file[1] != 'E' || file[2] != 'L' || file[3] != 'F')
    fail(path, ": not an ELF file", "");
  /* EI_CLASS 1 is 32-bit and EI_DATA 2 is big-endian. */
  if (file[4] != 1 || file[5] != 2) fail(path, ": not a 32-bit big-endian ELF file", "");
  u32 type = get16(file + 16), machine = get16(file + 18);
  if (machine != em_sparc && machine != em_sparc32plus) fail(path, ": not a SPARC ELF file", "");
  if (type != et_exec && type != et_dyn) fail(path, ": not an executable or shared object", "");
  /* Libraries pass et_dyn here; the program passes 0 and may be ET_EXEC or a PIE. */
  if (want_type && type != (u32)want_type) fail(path, ": not a shared object", "");
  u32 phoff = get32(file + 28), phentsize = get16(file + 42), phnum = get16(file + 44);
  /* Dividing instead of multiplying keeps phnum*32 from overflowing while checking that the table
     fits in the file. */
  if (phentsize != 32 || phnum == 0 || phoff > size || phnum > (size - phoff) / 32)
    fail(path, ": bad program headers", "");
  m->entry = get32(file + 24);
  m->segs = alloc(phnum * sizeof(struct segment));
  m->nsegs = phnum;
  /* lo and hi collect the span of every PT_LOAD. max_align is the largest power-of-two alignment
     up to 1 MiB, never below a page. */
  u32 lo = 0xffffffffu, hi = 0, max_align = page_size, phdr_vaddr = 0, have_phdr = 0;
  for (u32 i = 0; i < phnum; i++) {
    struct segment* s = &m->segs[i];
    read_segment(s, file + phoff + i * 32);
    if (s->type == pt_phdr) phdr_vaddr = s->vaddr, have_phdr = 1;
    if (s->type != pt_load) continue;
    /* Each loadable segment must have its file bytes inside the file, no more file than memory,
       and vaddr+memsz must not wrap. */
    if (s->filesz > s->memsz || s->offset > size || s->filesz > size - s->offset || s->vaddr > 0xffffffffu - s->memsz)
      fail_at(path, "bad loadable segment at", s->vaddr);
    if (s->vaddr < lo) lo = s->vaddr;
    if (s->vaddr + s->memsz > hi) hi = s->vaddr + s->memsz;
    if (s->align > max_align && s->align <= 0x100000 && (s->align & (s->align - 1)) == 0) max_align = s->align;
    /* Without PT_PHDR, the headers' address is found from the loadable segment whose file bytes
       contain phoff. */
    if (!have_phdr && phoff >= s->offset && phoff - s->offset < s->filesz) phdr_vaddr = s->vaddr + (phoff - s->offset);
  }
  if (hi == 0) fail(path, ": no loadable segment", "");
  /* Page rounding of the span: lo 0x10054 becomes 0x10000 and hi 0x20123 becomes 0x21000. */
  lo &= ~(page_size - 1u);
  hi = (hi + page_size - 1) & ~(page_size - 1u);
  if (type == et_exec) {
    /* An ET_EXEC must sit at its link addresses; the address is only a hint, so any other result
       means the range was taken. */
    u8* got = map_anon(lo, hi - lo, 0);
    if ((u32)got != lo) fail_at(path, "cannot map the executable at", lo);
    m->base = 0;
  } else {
    /* max_align extra bytes leave room to align the start. With got 0x40001000 and alignment
       0x10000, start is 0x40010000 and base is start-lo. */
    u8* got = map_anon(0, hi - lo + max_align, 0);
    if (!got) fail(path, ": cannot map", "");
    u32 start = ((u32)got + max_align - 1) & ~(max_align - 1);
    m->base = start - lo;
  }
  for (u32 i = 0; i < phnum; i++) {
    struct segment* s = &m->segs[i];
    /* Only file bytes are copied; the rest of each memsz stays zero from the fresh anonymous
       mapping, which gives .bss. Page protections are set later by protect(). */
    if (s->type == pt_load) memcpy((void*)(m->base + s->vaddr), file + s->offset, s->filesz);
  }
  /* The in-memory headers are used only if the whole table lies in a segment; otherwise an arena
     copy keeps AT_PHDR pointing at readable headers. */
  if (phdr_vaddr && segment_of(m, m->base + phdr_vaddr, phnum * 32)) {
    m->phdr_address = m->base + phdr_vaddr;
  } else {
    m->phdr_address = (u32)alloc(phnum * 32);
    memcpy((void*)m->phdr_address, file + phoff, phnum * 32);
  }
  m->entry += m->base;
  m->is_dynamic_object = type == et_dyn;
  /* The slot counts only once mapping has succeeded; every failure before this exits. */
  nmodules++;
  return m;
}

/* The program headers of the executable that the system mapped when this
   loader runs as its interpreter. */
static struct module* adopt_module(const char* path, u32 phdr_address, u32 phnum, u32 entry) {
  /* Segments are read straight from the kernel-mapped headers. base is the PT_PHDR address minus
     its link address, and stays 0 without PT_PHDR. */
  struct module* m = &modules[nmodules];
  m->path = path;
  m->segs = alloc(phnum * sizeof(struct segment));
  m->nsegs = phnum;
  for (u32 i = 0; i < phnum; i++) {
    struct segment* s = &m->segs[i];
    read_segment(s, (const u8*)phdr_address + i * 32);
    if (s->type == pt_phdr) m->base = phdr_address - s->vaddr;
  }
  m->phdr_address = phdr_address;
  m->entry = entry;
  nmodules++;
  return m;
}

/* Reads .dynamic into the module record. */
static void read_dynamic(struct module* m) {
  struct segment* dyn = 0;
  for (u32 i = 0; i < m->nsegs; i++) {
    if (m->segs[i].type == pt_dynamic) dyn = &m->segs[i];
    /* PT_TLS is recorded for any module, even one without .dynamic; at() checks that the
       initialization image lies in a segment. */
    if (m->segs[i].type == pt_tls) {
      struct segment* s = &m->segs[i];
      if (s->filesz > s->memsz) fail(m->path, ": bad TLS segment", "");
      m->tls_image = (u32)at(m, m->base + s->vaddr, s->filesz, "TLS image out of range:");
      m->tls_filesz = s->filesz;
      m->tls_memsz = s->memsz;
      /* An alignment of 0 counts as 1; it must then be a power of two no larger than a page. */
      m->tls_align = s->align ? s->align : 1;
      if ((m->tls_align & (m->tls_align - 1)) || m->tls_align > page_size) fail(m->path, ": bad TLS alignment", "");
    }
  }
  if (!dyn) return;
  m->dynamic = m->base + dyn->vaddr;
  /* The defaults are the sizes of Elf32_Sym (16) and Elf32_Rela (12). DT_PLTREL defaults to RELA,
     so a missing tag passes the check below. */
  u32 count = dyn->memsz / 8, strtab = 0, syment = 16, relaent = 12, pltrel = dt_rela, flags = 0;
  u32* d = at(m, m->dynamic, count * 8, "dynamic section out of range:");
  if (m->dynamic & 3) fail(m->path, ": misaligned dynamic section", "");
  u32 i = 0;
  for (; i < count && d[2 * i] != dt_null; i++) {
    /* a is v biased for the address-valued tags; sizes, counts and string offsets use v itself. */
    u32 tag = d[2 * i], v = d[2 * i + 1], a = m->base + v;
    switch (tag) {
      case dt_needed:
        if (m->nneeded == max_modules) fail(m->path, ": too many DT_NEEDED entries", "");
        m->needed[m->nneeded++] = v;
        break;
      case dt_pltrelsz:
        m->pltrelsz = v;
        break;
      case dt_hash:
        m->hash = a;
        break;
      case dt_gnu_hash:
        m->gnu_hash = a;
        break;
      case dt_strtab:
        strtab = a;
        break;
      case dt_symtab:
        m->symtab = a;
        break;
      case dt_rela:
        m->rela = a;
        break;
      case dt_relasz:
        m->relasz = v;
        break;
      case dt_relaent:
        relaent = v;
        break;
      case dt_strsz:
        m->strsz = v;
        break;
      case dt_syment:
        syment = v;
        break;
      case dt_init:
        m->init = a;
        break;
      case dt_soname:
        m->soname = (const char*)v;
        break; /* resolved below, once .dynstr is known */
      case dt_rpath:
        m->rpath = v, m->has_rpath = 1;
        break;
      case dt_runpath:
        m->runpath = v, m->has_runpath = 1;
        break;
      case dt_symbolic:
        m->symbolic = 1;
        break;
      case dt_rel:
        fail(m->path, ": has REL relocations; SPARC uses RELA", "");
      case dt_pltrel:
        pltrel = v;
        break;
      case dt_textrel:
        m->textrel = 1;
        break;
      case dt_jmprel:
        m->jmprel = a;
        break;
      case dt_init_array:
        m->init_array = a;
        break;
      case dt_init_arraysz:
        m->init_arraysz = v;
        break;
      case dt_flags:
        flags = v;
        break;
      case dt_versym:
        m->versym = a;
        break;
      case dt_verdef:
        m->verdef = a;
        break;
      case dt_verdefnum:
        m->verdefnum = v;
        break;
      case dt_verneed:
        m->verneed = a;
        break;
      case dt_verneednum:
        m->verneednum = v;
        break;
      default:
        break;
    }
  }
  /* The walk stops at count, so reaching it means the segment held no terminator. */
  if (i == count) fail(m->path, ": .dynamic has no DT_NULL entry", "");
  if (flags & df_textrel) m->textrel = 1;
  if (flags & df_symbolic) m->symbolic = 1;
  if (syment != 16) fail(m->path, ": DT_SYMENT is not 16", "");
  if (relaent != 12) fail(m->path, ": DT_RELAENT is not 12", "");
  if (m->jmprel && pltrel != dt_rela) fail(m->path, ": DT_PLTREL is not DT_RELA", "");
  /* The string table is mapped only now, after DT_STRSZ has been seen in whatever order the tags
     came. */
  if (strtab) m->strtab = at(m, strtab, m->strsz, "string table out of range:");
  if (m->soname) m->soname = dyn_string(m, (u32)m->soname);
  /* The number of symbols: from .hash, else the highest index .gnu.hash reaches. */
  if (m->hash) {
    /* In .hash the second word is nchain, which equals the number of symbols. */
    m->nsyms = load32(m, m->hash + 4, "bad .hash at");
  } else if (m->gnu_hash) {
    /* .gnu.hash holds nbuckets, symoffset, bloom size and shift, then 32-bit bloom words, the
       buckets, and one chain word per symbol from symoffset on. */
    u32 nbuckets = load32(m, m->gnu_hash, "bad .gnu.hash at"),
        symoffset = load32(m, m->gnu_hash + 4, "bad .gnu.hash at");
    u32 bloom = load32(m, m->gnu_hash + 8, "bad .gnu.hash at");
    u32 buckets = m->gnu_hash + 16 + bloom * 4, top = 0;
    if (bloom > 0x1000000 || nbuckets > 0x1000000) fail(m->path, ": bad .gnu.hash sizes", "");
    for (u32 b = 0; b < nbuckets; b++) {
      u32 v = load32(m, buckets + b * 4, "bad .gnu.hash bucket at");
      if (v > top) top = v;
    }
    /* The highest bucket start is followed along its chain to the word whose low bit ends it. With
       symoffset 5, top 9 and the end bit on symbol 10's word, nsyms is 11. With no buckets in use,
       only the symoffset unhashed symbols exist. */
    if (top) {
      if (top < symoffset) fail(m->path, ": .gnu.hash bucket below its symbol offset", "");
      u32 chain = buckets + nbuckets * 4;
      while (!(load32(m, chain + (top - symoffset) * 4, "bad .gnu.hash chain at") & 1)) top++;
      m->nsyms = top + 1;
    } else {
      m->nsyms = symoffset;
    }
  }
  /* Bounds that keep the products below and every walk short. */
  if (m->nsyms > 0x1000000) fail(m->path, ": too many dynamic symbols", "");
  if (m->verdefnum > 0x10000 || m->verneednum > 0x10000) fail(m->path, ": too many version entries", "");
  if (m->nsyms && !m->symtab) fail(m->path, ": hash table without DT_SYMTAB", "");
  /* Checking the whole table once lets symbol_at compute addresses without further checks. */
  if (m->nsyms) at(m, m->symtab, m->nsyms * 16, "symbol table out of range:");
  if (m->versym && m->nsyms) at(m, m->versym, m->nsyms * 2, ".gnu.version out of range:");
  /* The relocation tables are checked as whole byte ranges here; relocate_table then walks them in
     12-byte steps. */
  if (m->rela) at(m, m->rela, m->relasz, "relocations out of range:");
  if (m->jmprel) at(m, m->jmprel, m->pltrelsz, "PLT relocations out of range:");
}

/* ---- finding the needed libraries ---- */

static int try_path(const char* path, u8** file, u32* size) {
  *file = read_file(path, size, 0);
  return *file != 0;
}

/* Tries each directory of a colon-separated list; $ORIGIN stands for the
   directory of the module that needs the library. */
static char* search_list(const char* list, const char* name, struct module* from, u8** file, u32* size) {
  /* Each colon-separated entry is tried in turn; the first file that opens wins. */
  while (list && *list) {
    const char* end = list;
    while (*end && *end != ':') end++;
    char buf[1024];
    u32 n = 0, nlen = str_len(name);
    const char* p = list;
    /* $ORIGIN counts only as a whole component, followed by '/' or the end of the entry;
       "$ORIGINX" is taken literally. */
    if (has_prefix(p, "$ORIGIN") && (p + 7 == end || p[7] == '/')) {
      const char* slash = 0;
      /* The directory is from->path up to its last '/', or "." when it has none. For "lib/a.so"
         and "$ORIGIN/../x" the try is "lib/../x/NAME". */
      for (const char* q = from->path; *q; q++)
        if (*q == '/') slash = q;
      if (slash) {
        u32 dl = (u32)(slash - from->path);
        if (dl >= sizeof buf) fail(from->path, ": path too long", "");
        memcpy(buf, from->path, dl);
        n = dl;
      } else {
        buf[n++] = '.';
      }
      p += 7;
    }
    u32 rest = (u32)(end - p);
    /* The limit covers the directory, the '/', the name and its terminator. */
    if (n + rest + 1 + nlen + 1 > sizeof buf) fail(name, ": search path too long", "");
    memcpy(buf + n, p, rest);
    n += rest;
    /* An empty entry, as between "::", means the current directory: "./NAME". */
    if (n == 0) buf[n++] = '.';
    buf[n++] = '/';
    memcpy(buf + n, name, nlen + 1);
    /* The returned path is an arena copy; file and size hold the image read_file returned. */
    if (try_path(buf, file, size)) return str_dup(buf, n + nlen);
    list = *end ? end + 1 : end;
  }
  return 0;
}

static void load_needed(struct module* m) {
  /* loader_main calls this for each module while nmodules grows, so libraries load breadth-first
     in DT_NEEDED order. */
  for (u32 k = 0; k < m->nneeded; k++) {
    const char* name = dyn_string(m, m->needed[k]);
    int loaded = 0;
    for (u32 i = 0; i < nmodules && !loaded; i++) {
      /* A name counts as loaded if it matches a loaded module's DT_SONAME or is exactly the path
         it was loaded from. */
      if (modules[i].soname && str_eq(modules[i].soname, name)) loaded = 1;
      if (str_eq(modules[i].path, name)) loaded = 1;
    }
    if (loaded) continue;
    u8* file = 0;
    u32 size = 0;
    char* path = 0;
    int slash = 0;
    /* A name containing '/' is opened as given, relative to the working directory, without
       searching. */
    for (const char* q = name; *q; q++) slash |= *q == '/';
    if (slash) {
      if (try_path(name, &file, &size)) path = str_dup(name, str_len(name));
    } else {
      /* DT_RPATH of the module (and of the executable) when it has no
         DT_RUNPATH, then the loader's library path, then DT_RUNPATH. */
      if (!m->has_runpath && m->has_rpath) path = search_list(dyn_string(m, m->rpath), name, m, &file, &size);
      /* The program's DT_RPATH also serves libraries without DT_RUNPATH; the program itself is
         skipped here because its list was just tried. */
      if (!path && !m->has_runpath && m != &modules[0] && modules[0].has_rpath)
        path = search_list(dyn_string(&modules[0], modules[0].rpath), name, &modules[0], &file, &size);
      if (!path) path = search_list(library_path, name, m, &file, &size);
      if (!path && m->has_runpath) path = search_list(dyn_string(m, m->runpath), name, m, &file, &size);
    }
    if (!path) {
      put("sparc-loader: ");
      put(name);
      put(": not found (needed by ");
      put(m->path);
      put(")\n");
      quit();
    }
    /* A second check on the found path catches a library reached again under another DT_NEEDED
       name. */
    for (u32 i = 0; i < nmodules; i++)
      if (str_eq(modules[i].path, path)) loaded = 1;
    if (loaded) continue;
    struct module* lib = map_module(path, file, size, et_dyn);
    read_dynamic(lib);
    if (trace) {
      put("sparc-loader: loaded ");
      put(name);
      put(" from ");
      put(path);
      put("\n");
    }
  }
}

/* ---- symbols ---- */

static u32 hash_sysv(const char* s) {
  /* The SysV ELF hash: four bits in per character, with the top nibble folded back in and cleared. */
  u32 h = 0;
  for (; *s; s++) {
    h = (h << 4) + (u8)*s;
    u32 g = h & 0xf0000000u;
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}
static u32 hash_gnu(const char* s) {
  /* Starts at 5381 and multiplies by 33 before adding each byte: "a" hashes to 5381*33+97 =
     177670. */
  u32 h = 5381;
  for (; *s; s++) h = h * 33 + (u8)*s;
  return h;
}

/* Decoded Elf32_Sym fields: info holds the binding in the high nibble and the type in the low one. */
struct symbol {
  u32 name, value, size;
  u8 info, other;
  u16 shndx;
};
static struct symbol symbol_at(struct module* m, u32 index) {
  /* The index is checked against nsyms; read_dynamic already bounded the table, so the address is
     inside a segment. */
  if (index >= m->nsyms) fail_at(m->path, "symbol index out of range:", index);
  const u8* p = (const u8*)(m->symtab + index * 16);
  struct symbol s;
  s.name = get32(p);
  s.value = get32(p + 4);
  s.size = get32(p + 8);
  s.info = p[12];
  s.other = p[13];
  s.shndx = (u16)get16(p + 14);
  return s;
}

/* What a reference asks for: a name and, when versioned, a version name. */
struct request {
  const char* name;
  const char* version;
  u32 sysv, gnu;
  int plt; /* the reference binds a PLT entry */
};

/* The name of the version definition with index ndx in the module, or 0. */
static const char* verdef_name(struct module* m, u32 ndx) {
  /* Walks Verdef entries (version 0, index 4, count 6, aux offset 12, next offset 16), relative to
     each entry, at most verdefnum of them; the first Verdaux gives the name. */
  u32 a = m->verdef;
  for (u32 i = 0; a && i < m->verdefnum; i++) {
    u8* v = at(m, a, 20, "bad .gnu.version_d at");
    if (get16(v) != 1) fail_at(m->path, "unknown .gnu.version_d revision at", a);
    u32 cnt = get16(v + 6), aux = get32(v + 12), next = get32(v + 16);
    if (get16(v + 4) == ndx && cnt) return dyn_string(m, get32(at(m, a + aux, 8, "bad .gnu.version_d auxiliary at")));
    if (!next) break;
    a += next;
  }
  return 0;
}

/* Whether the module defines a version of that name. */
static int verdef_defines(struct module* m, const char* name) {
  u32 a = m->verdef;
  for (u32 i = 0; a && i < m->verdefnum; i++) {
    u8* v = at(m, a, 20, "bad .gnu.version_d at");
    u32 cnt = get16(v + 6), aux = get32(v + 12), next = get32(v + 16);
    /* Only each entry's first Verdaux name is compared, the version's own name. */
    if (cnt && str_eq(dyn_string(m, get32(at(m, a + aux, 8, "bad .gnu.version_d auxiliary at"))), name)) return 1;
    if (!next) break;
    a += next;
  }
  return 0;
}

/* The name of the module's version index ndx: a version it needs
   (.gnu.version_r) or, failing that, one it defines; 0 when neither has it. */
static const char* version_name(struct module* m, u32 ndx) {
  u32 a = m->verneed;
  /* Verneed entries (count 2, aux 8, next 12) each lead to Vernaux records, whose word at 6 holds
     the version index and word at 8 the name offset. */
  for (u32 i = 0; a && i < m->verneednum; i++) {
    u8* v = at(m, a, 16, "bad .gnu.version_r at");
    if (get16(v) != 1) fail_at(m->path, "unknown .gnu.version_r revision at", a);
    u32 cnt = get16(v + 2), aux = a + get32(v + 8), next = get32(v + 12);
    for (u32 j = 0; j < cnt; j++) {
      u8* x = at(m, aux, 16, "bad .gnu.version_r auxiliary at");
      if (get16(x + 6) == ndx) return dyn_string(m, get32(x + 8));
      if (!get32(x + 12)) break;
      aux += get32(x + 12);
    }
    if (!next) break;
    a += next;
  }
  return verdef_name(m, ndx);
}

static int symbol_matches(struct module* m, u32 index, struct request* r) {
  struct symbol s = symbol_at(m, index);
  /* Local and section symbols never answer a lookup. */
  if ((s.info >> 4) == stb_local || (s.info & 15) == stt_section) return 0;
  /* An undefined symbol with a value is an executable's PLT entry standing
     for the function, so that its address compares equal everywhere; it
     answers every reference except the binding of PLT entries themselves. */
  if (s.shndx == shn_undef && (s.value == 0 || r->plt)) return 0;
  if (!str_eq(dyn_string(m, s.name), r->name)) return 0;
  if (!m->versym) return 1;
  /* The .gnu.version entry keeps the version index in the low 15 bits; bit 15 marks a hidden,
     non-default version. */
  u32 v = *(u16*)at(m, m->versym + index * 2, 2, ".gnu.version out of range:");
  u32 ndx = v & 0x7fff;
  /* An unversioned reference takes a default version or a local/base index (0 or 1): 0x0003
     matches, 0x8003 does not. */
  if (!r->version) return !(v & 0x8000) || ndx <= 1;
  /* A definition with index 0 or 1 answers any versioned reference. */
  if (ndx <= 1) return 1;
  /* A definition's version is the module's own or, for a variable copied
     into the executable, the version the executable needs from the library
     it was copied from: the library's own references then find the copy. */
  const char* have = version_name(m, ndx);
  return have && str_eq(have, r->version);
}

static int find_sysv(struct module* m, struct request* r, u32* index) {
  /* .hash holds nbucket, nchain, the buckets, then one chain word per symbol; symbol i's next link
     is at 8+(nbucket+i)*4. */
  u32 nbucket = load32(m, m->hash, "bad .hash at"), nchain = load32(m, m->hash + 4, "bad .hash at");
  if (nbucket == 0) return 0;
  u32 i = load32(m, m->hash + 8 + (r->sysv % nbucket) * 4, "bad .hash bucket at");
  for (u32 steps = 0; i != 0; steps++) {
    /* More than nchain steps means the chain loops; index 0 ends it normally. */
    if (i >= nchain || steps > nchain) fail_at(m->path, ".hash chain out of range at symbol", i);
    if (symbol_matches(m, i, r)) return *index = i, 1;
    i = load32(m, m->hash + 8 + (nbucket + i) * 4, "bad .hash chain at");
  }
  return 0;
}

static int find_gnu(struct module* m, struct request* r, u32* index) {
  u32 g = m->gnu_hash;
  u32 nbuckets = load32(m, g, "bad .gnu.hash at"), symoffset = load32(m, g + 4, "bad .gnu.hash at");
  u32 bloom_size = load32(m, g + 8, "bad .gnu.hash at"), shift = load32(m, g + 12, "bad .gnu.hash at");
  if (nbuckets == 0 || bloom_size == 0) return 0;
  /* The bloom filter uses 32-bit words: word (h/32) mod size, bits h mod 32 and (h>>shift) mod 32.
     For h=177670 that is word 5552 mod size and bit 6. Both bits must be set. */
  u32 word = load32(m, g + 16 + ((r->gnu / 32) % bloom_size) * 4, "bad .gnu.hash bloom filter at");
  u32 mask = (1u << (r->gnu % 32)) | (1u << ((r->gnu >> (shift & 31)) % 32));
  if ((word & mask) != mask) return 0;
  u32 buckets = g + 16 + bloom_size * 4, chain = buckets + nbuckets * 4;
  u32 i = load32(m, buckets + (r->gnu % nbuckets) * 4, "bad .gnu.hash bucket at");
  if (i == 0) return 0;
  if (i < symoffset) fail_at(m->path, ".gnu.hash bucket below the symbol offset:", i);
  for (; i < m->nsyms; i++) {
    u32 h = load32(m, chain + (i - symoffset) * 4, "bad .gnu.hash chain at");
    /* Chain words hold the hash with the low bit reused as the end mark, so the comparison ignores
       that bit. */
    if ((h | 1) == (r->gnu | 1) && symbol_matches(m, i, r)) return *index = i, 1;
    if (h & 1) return 0;
  }
  /* A chain that reaches nsyms without its end bit is malformed. */
  fail(m->path, ": .gnu.hash chain runs past the symbol table", "");
}

static int find_in(struct module* m, struct request* r, u32* index) {
  /* A module with no hash table has nsyms 0 and never defines anything. */
  if (!m->nsyms) return 0;
  /* With hash_choice 0, .gnu.hash is used when present; a forced choice fails for a module lacking
     that table. */
  if (hash_choice == 1 || (hash_choice == 0 && !m->gnu_hash)) {
    if (!m->hash) fail(m->path, ": has no .hash", "");
    return find_sysv(m, r, index);
  }
  if (!m->gnu_hash) fail(m->path, ": has no .gnu.hash", "");
  return find_gnu(m, r, index);
}

/* The version the module's reference index asks for, or 0. */
static const char* needed_version(struct module* m, u32 index) {
  /* The reference's own .gnu.version entry selects the version name, through its .gnu.version_r or
     .gnu.version_d. */
  if (!m->versym) return 0;
  u32 ndx = *(u16*)at(m, m->versym + index * 2, 2, ".gnu.version out of range:") & 0x7fff;
  if (ndx <= 1) return 0;
  return version_name(m, ndx);
}

static u32 loader_tls_get_addr(const u32* ti);

/* found is 0 only for an undefined weak symbol, whose value is 0; module is 0 then and for the
   __tls_get_addr fallback. */
struct binding {
  struct module* module;
  u32 value; /* run-time address (or TLS offset for TLS symbols) */
  u32 size;
  int found;
};

/* Looks the module's symbol up in the global scope: the executable, then the
   libraries in load order (the module itself first when it binds
   symbolically).  skip_executable serves copy relocations. */
static struct binding resolve(struct module* m, u32 index, int skip_executable, int plt) {
  struct binding b = {0, 0, 0, 0};
  /* Symbol index 0 has value 0, so S+A reduces to the addend. */
  if (index == 0) {
    b.module = m;
    b.found = 1;
    return b;
  }
  struct symbol s = symbol_at(m, index);
  if ((s.info >> 4) == stb_local) {
    /* A local symbol is an output section's: its relocations carry the
       link-time address in the addend, so only the load bias is added. */
    b.module = m;
    /* A local TLS symbol keeps st_value, its offset inside the block; other locals give only the
       bias, since the addend holds the link-time address. */
    b.value = (s.info & 15) == stt_tls ? s.value : m->base;
    b.size = s.size;
    b.found = 1;
    return b;
  }
  struct request r;
  r.name = dyn_string(m, s.name);
  r.version = needed_version(m, index);
  r.sysv = hash_sysv(r.name);
  r.gnu = hash_gnu(r.name);
  r.plt = plt;
  u32 found = 0;
  struct module* d = 0;
  /* A DT_SYMBOLIC module finds its own definitions before the global order. */
  if (m->symbolic && find_in(m, &r, &found)) d = m;
  /* Starting at 1 makes a COPY relocation find the library's definition and not the program's own
     copy. */
  for (u32 i = skip_executable ? 1 : 0; !d && i < nmodules; i++)
    if (find_in(&modules[i], &r, &found)) d = &modules[i];
  if (!d && str_eq(r.name, "__tls_get_addr")) {
    b.value = (u32)loader_tls_get_addr;
    b.found = 1;
    return b;
  }
  if (!d) {
    /* An undefined weak symbol resolves to 0 with found left 0. */
    if ((s.info >> 4) == stb_weak) return b;
    put("sparc-loader: ");
    put(m->path);
    put(": undefined symbol ");
    put(r.name);
    if (r.version) {
      put("@");
      put(r.version);
    }
    put("\n");
    quit();
  }
  struct symbol def = symbol_at(d, found);
  b.module = d;
  /* TLS values are block offsets and SHN_ABS (0xfff1) values are absolute, so neither gets the
     bias. */
  b.value = (def.info & 15) == stt_tls || def.shndx == 0xfff1 ? def.value : d->base + def.value;
  b.size = def.size;
  b.found = 1;
  if (trace > 1) {
    put("sparc-loader: bind ");
    put(r.name);
    put(" in ");
    put(m->path);
    put(" to ");
    put(d->path);
    put("\n");
  }
  return b;
}

/* ---- thread-local storage (static blocks below the thread pointer) ---- */

static u32 tls_blocks[max_modules + 1];
static u32 thread_pointer;

static void setup_tls(void) {
  /* Blocks sit below the thread pointer. Each module adds memsz, then rounds up to its alignment.
     Module A (memsz 10, align 4) gets offset 12, block at tp-12. Module B (memsz 8, align 8) then
     gets 24, block at tp-24. */
  u32 offset = 0, align = 8;
  for (u32 i = 0; i < nmodules; i++) {
    struct module* m = &modules[i];
    /* Modules without PT_TLS have both fields 0; tls_index i+1 never exceeds max_modules, the size
       tls_blocks needs. */
    if (!m->tls_memsz && !m->tls_align) continue;
    m->tls_index = i + 1;
    if (m->tls_memsz > 0x1000000 || offset > 0x1000000) fail(m->path, ": TLS segment too large", "");
    offset += m->tls_memsz;
    offset = (offset + m->tls_align - 1) & ~(m->tls_align - 1);
    m->tls_offset = offset;
    if (m->tls_align > align) align = m->tls_align;
  }
  offset = (offset + align - 1) & ~(align - 1);
  /* The area holds every block, the TCB and slack for aligning tp. Bytes past each tls_filesz stay
     zero because arena memory comes from a fresh mapping. */
  u8* area = alloc(offset + tcb_size + align);
  /* tp is aligned and at least offset bytes above the area start, so every block tp-tls_offset
     lies inside the area. */
  u32 tp = ((u32)area + offset + align - 1) & ~(align - 1);
  for (u32 i = 0; i < nmodules; i++) {
    struct module* m = &modules[i];
    if (!m->tls_index) continue;
    tls_blocks[m->tls_index] = tp - m->tls_offset;
    memcpy((void*)(tp - m->tls_offset), (const void*)m->tls_image, m->tls_filesz);
  }
  *(u32*)tp = tp;
  thread_pointer = tp;
}

/* The run-time entry for dynamic TLS accesses, when no library provides one. */
static u32 loader_tls_get_addr(const u32* ti) {
  /* ti[0] is the module index a DTPMOD32 relocation wrote and ti[1] the offset a DTPOFF32 wrote;
     the result is the block address plus that offset. */
  if (ti[0] == 0 || ti[0] > max_modules || !tls_blocks[ti[0]]) fail_at("__tls_get_addr", "bad module index", ti[0]);
  return tls_blocks[ti[0]] + ti[1];
}

/* ---- relocation ---- */

static void write_word(u32 a, u32 v) {
  /* Stores most significant byte first, one byte at a time, so any alignment works. */
  u8* p = (u8*)a;
  p[0] = (u8)(v >> 24);
  p[1] = (u8)(v >> 16);
  p[2] = (u8)(v >> 8);
  p[3] = (u8)v;
}

/* A SPARC PLT entry starts as `sethi (. - .PLT0), %g1; ba,a .PLT0; nop`; it
   is bound by making it jump to the target itself. */
static void patch_plt(struct module* m, u32 entry, u32 target) {
  /* The mask covers op, rd and op2, so this accepts only a sethi into %g1 as the entry's first
     instruction. */
  u32 first = get32((const u8*)entry);
  if ((first & 0xffc00000u) != 0x03000000u) fail_at(m->path, "JMP_SLOT target is not a PLT entry:", entry - m->base);
  write_word(entry + 8, 0x01000000u);                    /* nop */
  /* sethi puts target's top 22 bits in %g1 and jmpl adds the low 10. For 0x40012345: sethi
     0x100048 gives 0x40012000, plus 0x345. */
  write_word(entry + 4, 0x81c06000u | (target & 0x3ff)); /* jmpl %g1 + %lo(target), %g0 */
  write_word(entry, 0x03000000u | (target >> 10));       /* sethi %hi(target), %g1 */
  loader_flush(entry);
  loader_flush(entry + 4);
  loader_flush(entry + 8);
}

/* The fields of the relocations that code and data built without -fPIC
   leave to the loader: data of `bytes` bytes, or an instruction field of
   `bits` bits at bit 0 taking the value shifted right by `shift` (WDISP16's
   field is split).  `align` is what the type promises of its field's
   address: the UA types promise nothing, and an aligned type at an address
   it does not fit is refused, as the machine's store would trap. */
enum { check_none, check_signed, check_unsigned, check_either };
enum { form_data, form_insn, form_wdisp16 };
/* type is the relocation number; bytes is how many bytes are written; pcrel subtracts the field's
   address; bits and check bound the value after the shift. */
struct field {
  u8 type, form, bytes, align, pcrel, shift, bits, check;
};
static const struct field fields[] = {
    {1, form_data, 1, 1, 0, 0, 8, check_either},      /* R_SPARC_8 */
    {2, form_data, 2, 2, 0, 0, 16, check_either},     /* R_SPARC_16 */
    {3, form_data, 4, 4, 0, 0, 32, check_none},       /* R_SPARC_32 */
    {4, form_data, 1, 1, 1, 0, 8, check_signed},      /* R_SPARC_DISP8 */
    {5, form_data, 2, 2, 1, 0, 16, check_signed},     /* R_SPARC_DISP16 */
    {6, form_data, 4, 4, 1, 0, 32, check_none},       /* R_SPARC_DISP32 */
    {7, form_insn, 4, 4, 1, 2, 30, check_none},       /* R_SPARC_WDISP30 */
    {8, form_insn, 4, 4, 1, 2, 22, check_signed},     /* R_SPARC_WDISP22 */
    {9, form_insn, 4, 4, 0, 10, 22, check_none},      /* R_SPARC_HI22 */
    {10, form_insn, 4, 4, 0, 0, 22, check_either},    /* R_SPARC_22 */
    {11, form_insn, 4, 4, 0, 0, 13, check_signed},    /* R_SPARC_13 */
    {12, form_insn, 4, 4, 0, 0, 10, check_none},      /* R_SPARC_LO10 */
    {16, form_insn, 4, 4, 1, 0, 10, check_none},      /* R_SPARC_PC10 */
    {17, form_insn, 4, 4, 1, 10, 22, check_none},     /* R_SPARC_PC22 */
    {23, form_data, 4, 1, 0, 0, 32, check_none},      /* R_SPARC_UA32 */
    {30, form_insn, 4, 4, 0, 0, 10, check_signed},    /* R_SPARC_10 */
    {31, form_insn, 4, 4, 0, 0, 11, check_signed},    /* R_SPARC_11 */
    {40, form_wdisp16, 4, 4, 1, 2, 16, check_signed}, /* R_SPARC_WDISP16 */
    {41, form_insn, 4, 4, 1, 2, 19, check_signed},    /* R_SPARC_WDISP19 */
    {43, form_insn, 4, 4, 0, 0, 7, check_unsigned},   /* R_SPARC_7 */
    {44, form_insn, 4, 4, 0, 0, 5, check_unsigned},   /* R_SPARC_5 */
    {45, form_insn, 4, 4, 0, 0, 6, check_unsigned},   /* R_SPARC_6 */
    {55, form_data, 2, 1, 0, 0, 16, check_either},    /* R_SPARC_UA16 */
};

/* Returns 0 for the types that relocate_table handles in its switch. */
static const struct field* field_of(u32 type) {
  for (u32 i = 0; i < sizeof fields / sizeof fields[0]; i++)
    if (fields[i].type == type) return &fields[i];
  return 0;
}

/* Whether x fits a field of that many bits, read as the check says. */
static int fits(u32 x, u32 bits, int check) {
  /* high is x from the field's sign bit up. For 13 bits: 0xfff fits signed, 0x1000 does not, and
     0xfffff000 does. */
  if (check == check_none || bits >= 32) return 1;
  u32 high = x >> (bits - 1), all = 0xffffffffu >> (bits - 1);
  if (check == check_unsigned) return (x >> bits) == 0;
  if (check == check_signed) return high == 0 || high == all;
  /* "Either" accepts an unsigned fit or a negative signed one. With 8 bits, 0xff and 0xffffff80
     fit; 0x100 does not. */
  return (x >> bits) == 0 || high == all;
}

/* "sparc-loader: FILE: WHAT type N at OFFSET" and exit 127. */
__attribute__((noreturn)) static void fail_relocation(struct module* m, const char* what, u32 type, u32 offset) {
  put("sparc-loader: ");
  put(m->path);
  put(": ");
  put(what);
  put(" type ");
  put_dec(type);
  put(" at ");
  put_hex(offset);
  put("\n");
  quit();
}

/* Patches the field at `where` with the value v (S + A). */
static void apply_field(struct module* m, const struct field* f, u32 where, u32 v, u32 offset) {
  /* Relative types measure from the field's own address. */
  if (f->pcrel) v -= where;
  /* Signed types shift arithmetically, so negative displacements keep their sign. WDISP22 with v =
     -8 gives x = 0xfffffffe, i.e. -2 words, stored as 0x3ffffe. */
  u32 x = f->check == check_signed ? (u32)((s32)v >> f->shift) : v >> f->shift;
  if (!fits(x, f->bits, f->check)) fail_relocation(m, "value out of range for dynamic relocation", f->type, offset);
  u8* p = (u8*)where;
  if (f->form == form_data) {
    /* Data fields get the low bytes of x, most significant first. */
    for (u32 i = 0; i < f->bytes; i++) p[i] = (u8)(x >> (8 * (f->bytes - 1 - i)));
    return;
  }
  /* The instruction is read, only the field bits are replaced, and the opcode bits are kept. */
  u32 insn = get32(p), mask = f->bits == 32 ? 0xffffffffu : (1u << f->bits) - 1;
  if (f->form == form_wdisp16)
    insn = (insn & ~0x303fffu) | ((x & 0xc000) << 6) | (x & 0x3fff);
  else
    insn = (insn & ~mask) | (x & mask);
  write_word(where, insn);
  loader_flush(where);
}

static void relocate_table(struct module* m, u32 table, u32 size) {
  /* Each Elf32_Rela is offset, info and addend; a trailing partial entry is ignored. */
  for (u32 k = 0; k + 12 <= size; k += 12) {
    const u8* r = (const u8*)(table + k);
    u32 offset = get32(r), info = get32(r + 4), addend = get32(r + 8);
    /* The low 8 bits of info are the type and the upper 24 the symbol index. */
    u32 type = info & 0xff, index = info >> 8;
    if (type == r_none) continue;
    u32 where = m->base + offset;
    const struct field* f = field_of(type);
    /* The range checked is 12 bytes for a PLT slot's three instructions, the field's size for
       table types, and 4 otherwise. */
    u32 length = type == r_jmp_slot || type == r_jmp_irel ? 12 : f ? f->bytes : 4;
    struct segment* s = segment_of(m, where, length);
    if (!s) fail_at(m->path, "relocation outside the loadable segments at", offset);
    /* A relocation in a non-writable segment needs DT_TEXTREL; unprotect_text has then made those
       pages writable. */
    if (!(s->flags & pf_w) && !m->textrel)
      fail_at(m->path, "relocation in a read-only segment without DT_TEXTREL at", offset);
    /* Only RELATIVE, COPY and the UA types may patch an address of any alignment. */
    u32 align = f ? f->align : type == r_relative || type == r_copy ? 1 : 4;
    if (where & (align - 1)) fail_relocation(m, "misaligned dynamic relocation", type, offset);
    struct binding b;
    if (f) {
      /* Table types get S + A; an undefined weak symbol gives S = 0. */
      b = resolve(m, index, 0, 0);
      apply_field(m, f, where, b.value + addend, offset);
      continue;
    }
    switch (type) {
      case r_relative:
        /* RELATIVE stores the bias plus the addend. */
        write_word(where, m->base + addend);
        break;
      case r_glob_dat:
        b = resolve(m, index, 0, 0);
        write_word(where, b.value + addend);
        break;
      case r_jmp_slot:
        /* An undefined weak function's entry jumps to 0, as an unresolved call would. */
        b = resolve(m, index, 0, 1);
        patch_plt(m, where, b.value + addend);
        break;
      case r_copy: {
        /* COPY is accepted only in the program. It copies the program's symbol size from the
           definition found outside the program, after checking both ranges and that the source is
           not smaller. */
        if (m != &modules[0]) fail_at(m->path, "COPY relocation outside the executable at", offset);
        struct symbol want = symbol_at(m, index);
        b = resolve(m, index, 1, 0);
        if (!b.found) fail_at(m->path, "COPY relocation against an undefined weak symbol at", offset);
        if (b.size < want.size) fail_at(m->path, "COPY relocation larger than its source at", offset);
        if (!segment_of(m, where, want.size)) fail_at(m->path, "COPY relocation target out of range at", offset);
        at(b.module, b.value, want.size, "COPY relocation source out of range:");
        memcpy((void*)where, (const void*)b.value, want.size);
        break;
      }
      case r_irelative:
        /* IRELATIVE calls the resolver at bias plus addend and stores the address it returns; this
           runs during relocation, before any initializer. */
        write_word(where, ((u32(*)(void))(m->base + addend))());
        break;
      case r_jmp_irel:
        patch_plt(m, where, ((u32(*)(void))(m->base + addend))());
        break;
      case r_dtpmod32:
        b = resolve(m, index, 0, 0);
        /* The defining module must have a PT_TLS; its 1-based index is what loader_tls_get_addr
           expects. */
        if (!b.module || !b.module->tls_index)
          fail_at(m->path, "TLS module relocation without a TLS segment at", offset);
        write_word(where, b.module->tls_index);
        break;
      case r_dtpoff32:
        b = resolve(m, index, 0, 0);
        /* For TLS symbols resolve yields st_value, so this stores the offset inside the defining
           block. */
        write_word(where, b.value + addend);
        break;
      case r_tpoff32:
        b = resolve(m, index, 0, 0);
        if (!b.module || !b.module->tls_index)
          fail_at(m->path, "TLS offset relocation without a TLS segment at", offset);
        /* This stores an offset from the thread pointer: st_value 4 in a block at tp-24 gives -20,
           0xffffffec. */
        write_word(where, b.value + addend - b.module->tls_offset);
        break;
      default:
        fail_relocation(m, "unsupported dynamic relocation", type, offset);
    }
  }
}

/* Every version a module needs must be defined by the library it names. */
static void check_versions(struct module* m) {
  /* The walk repeats the Verneed layout used in version_name. A library is matched by DT_SONAME
     only, so one without a soname satisfies no version requirement. */
  u32 a = m->verneed;
  for (u32 i = 0; a && i < m->verneednum; i++) {
    u8* v = at(m, a, 16, "bad .gnu.version_r at");
    const char* file = dyn_string(m, get32(v + 4));
    struct module* lib = 0;
    for (u32 j = 0; j < nmodules && !lib; j++)
      if (modules[j].soname && str_eq(modules[j].soname, file)) lib = &modules[j];
    if (!lib) fail(m->path, ": .gnu.version_r names a library not loaded: ", file);
    u32 cnt = get16(v + 2), aux = a + get32(v + 8);
    for (u32 j = 0; j < cnt; j++) {
      u8* x = at(m, aux, 16, "bad .gnu.version_r auxiliary at");
      const char* name = dyn_string(m, get32(x + 8));
      if (!verdef_defines(lib, name)) {
        put("sparc-loader: ");
        put(m->path);
        put(": version ");
        put(name);
        put(" not found in ");
        put(file);
        put("\n");
        quit();
      }
      if (!get32(x + 12)) break;
      aux += get32(x + 12);
    }
    if (!get32(v + 12)) break;
    a += get32(v + 12);
  }
}

/* The protections of a segment's flags, with more added. */
static int segment_prot(u32 flags, int more) {
  /* PF_X, PF_W and PF_R become the PROT_ bits; more is added on top. */
  return (flags & pf_r ? prot_read : 0) | (flags & pf_w ? prot_write : 0) | (flags & pf_x ? prot_exec : 0) | more;
}

/* A module with text relocations has its read-only segments made writable
   while it is relocated; protect() restores them afterwards. */
static void unprotect_text(struct module* m) {
  for (u32 i = 0; i < m->nsegs; i++) {
    struct segment* s = &m->segs[i];
    /* Only non-empty, non-writable loadable segments change; their page range is rounded out to
       whole pages. */
    if (s->type != pt_load || s->memsz == 0 || (s->flags & pf_w)) continue;
    u32 lo = (m->base + s->vaddr) & ~(page_size - 1u);
    u32 hi = (m->base + s->vaddr + s->memsz + page_size - 1) & ~(page_size - 1u);
    if (bad_address(loader_syscall(sys_mprotect, (int)lo, (int)(hi - lo), segment_prot(s->flags, prot_write), 0, 0, 0)))
      fail_at(m->path, "cannot make text writable for its relocations at", s->vaddr);
  }
}

/* Final page protections: each segment's flags (pages shared by two segments
   get both), then the relocation-read-only part. */
static void protect(struct module* m) {
  for (u32 i = 0; i < m->nsegs; i++) {
    struct segment* s = &m->segs[i];
    if (s->type != pt_load || s->memsz == 0) continue;
    u32 lo = (m->base + s->vaddr) & ~(page_size - 1u);
    u32 hi = (m->base + s->vaddr + s->memsz + page_size - 1) & ~(page_size - 1u);
    u32 flags = s->flags;
    /* Pages shared with another segment get the union of both flags. Each segment's own call then
       leaves those pages the same, whatever the order. */
    for (u32 j = 0; j < m->nsegs; j++) {
      struct segment* t = &m->segs[j];
      if (j == i || t->type != pt_load || t->memsz == 0) continue;
      u32 tlo = (m->base + t->vaddr) & ~(page_size - 1u);
      u32 thi = (m->base + t->vaddr + t->memsz + page_size - 1) & ~(page_size - 1u);
      if (tlo < hi && lo < thi) flags |= t->flags;
    }
    /* The result is not checked. */
    loader_syscall(sys_mprotect, (int)lo, (int)(hi - lo), segment_prot(flags, 0), 0, 0, 0);
  }
  for (u32 i = 0; i < m->nsegs; i++) {
    struct segment* s = &m->segs[i];
    if (s->type != pt_gnu_relro) continue;
    u32 lo = (m->base + s->vaddr) & ~(page_size - 1u);
    /* The end rounds down, so a partial last page of the RELRO range stays writable; this pass
       runs after the loop above so nothing widens it again. */
    u32 hi = (m->base + s->vaddr + s->memsz) & ~(page_size - 1u);
    if (hi > lo) loader_syscall(sys_mprotect, (int)lo, (int)(hi - lo), prot_read, 0, 0, 0);
  }
}

static void run_initializers(struct module* m, u32 argc, u32 argv, u32 envp) {
  typedef void (*init_fn)(u32, u32, u32);
  /* DT_INIT runs before DT_INIT_ARRAY; at() checks only that the address lies in a loadable
     segment. */
  if (m->init) ((init_fn)at(m, m->init, 4, "DT_INIT out of range:"))(argc, argv, envp);
  if (m->init_array) {
    u32* f = at(m, m->init_array, m->init_arraysz, "DT_INIT_ARRAY out of range:");
    for (u32 i = 0; i < m->init_arraysz / 4; i++)
      if (f[i] != 0 && f[i] != 0xffffffffu) ((init_fn)f[i])(argc, argv, envp);
  }
}

/* ---- start-up ---- */

static const char* getenv_in(u32* envp, const char* name) {
  /* Matches only NAME followed directly by '=', so EK_LOADER_HASHX=1 is not taken for
     EK_LOADER_HASH. */
  u32 n = str_len(name);
  for (; *envp; envp++) {
    const char* e = (const char*)*envp;
    if (has_prefix(e, name) && e[n] == '=') return e + n + 1;
  }
  return 0;
}

static void usage(void) {
  fail("usage: sparc-loader [--library-path DIRS] [--hash sysv|gnu] [--trace] PROGRAM [ARGS...]", "", "");
}

static void set_hash(const char* v) {
  if (str_eq(v, "sysv"))
    hash_choice = 1;
  else if (str_eq(v, "gnu"))
    hash_choice = 2;
  else if (str_eq(v, "any"))
    hash_choice = 0;
  else
    fail("unknown hash table `", v, "' (sysv, gnu or any)");
}

void loader_main(u32* stack) __attribute__((noreturn));
void loader_main(u32* stack) {
  /* The initial stack holds argc, the argv pointers and a null, the envp pointers and a null, then
     auxiliary pairs ending with AT_NULL. */
  u32 argc = stack[0];
  u32* argv = stack + 1;
  u32* envp = argv + argc + 1;
  u32* auxv = envp;
  while (*auxv) auxv++;
  auxv++;
  u32 at_entry_value = 0, at_phdr_value = 0, at_phnum_value = 0, nauxv = 0;
  /* nauxv counts the pairs before AT_NULL; it sizes the new stack below. */
  for (u32* a = auxv; a[0] != at_null; a += 2, nauxv++) {
    if (a[0] == at_entry) at_entry_value = a[1];
    if (a[0] == at_phdr) at_phdr_value = a[1];
    if (a[0] == at_phnum) at_phnum_value = a[1];
  }
  library_path = getenv_in(envp, "EK_LOADER_LIBRARY_PATH");
  if (getenv_in(envp, "EK_LOADER_HASH")) set_hash(getenv_in(envp, "EK_LOADER_HASH"));
  /* A value starting with '2' selects binding traces; any other value selects load traces.
     Command-line options parsed later override both. */
  if (getenv_in(envp, "EK_LOADER_TRACE")) trace = getenv_in(envp, "EK_LOADER_TRACE")[0] == '2' ? 2 : 1;

  extern char _start[];
  /* Run as an interpreter, AT_ENTRY is the program's entry; run directly, it is this loader's own
     _start. */
  int interpreter = at_entry_value && at_entry_value != (u32)_start;
  u32 first_arg = 1;
  struct module* exe;
  if (interpreter) {
    /* The system mapped the program and passed its headers. */
    if (!at_phdr_value || !at_phnum_value) fail("started as an interpreter without AT_PHDR", "", "");
    /* argv[0] names the adopted program, and first_arg 0 passes the whole argv on. */
    exe = adopt_module(argc ? (const char*)argv[0] : "program", at_phdr_value, at_phnum_value, at_entry_value);
    first_arg = 0;
  } else {
    /* Options end at "--" or at the first argument not starting with "--"; that argument is the
       program. */
    for (; first_arg < argc; first_arg++) {
      const char* a = (const char*)argv[first_arg];
      if (str_eq(a, "--")) {
        first_arg++;
        break;
      }
      if (a[0] != '-' || a[1] != '-') break;
      if (str_eq(a, "--trace"))
        trace = 1;
      else if (str_eq(a, "--trace-bindings"))
        trace = 2;
      else if ((str_eq(a, "--library-path") || str_eq(a, "--hash")) && first_arg + 1 < argc) {
        const char* v = (const char*)argv[++first_arg];
        /* The third character tells --library-path from --hash; an option lacking its value falls
           through to usage(). */
        if (a[2] == 'l')
          library_path = v;
        else
          set_hash(v);
      } else
        usage();
    }
    if (first_arg >= argc) usage();
    const char* path = (const char*)argv[first_arg];
    u32 size = 0;
    u8* file = read_file(path, &size, 1);
    exe = map_module(path, file, size, 0);
  }
  if (trace) {
    put(interpreter ? "sparc-loader: started as the interpreter of " : "sparc-loader: loading ");
    put(exe->path);
    put("\n");
  }
  read_dynamic(exe);
  /* read_dynamic for libraries runs inside load_needed, so every module has its .dynamic read
     before versions are checked. */
  for (u32 i = 0; i < nmodules; i++) load_needed(&modules[i]);
  for (u32 i = 0; i < nmodules; i++) check_versions(&modules[i]);
  /* TLS comes before relocation because DTPMOD32 and TPOFF32 need each module's tls_index and
     tls_offset. */
  setup_tls();
  /* Modules relocate in reverse load order and the program last, so data a COPY relocation takes
     from a library is already relocated. */
  for (u32 i = nmodules; i-- > 0;) {
    struct module* m = &modules[i];
    if (m->textrel) unprotect_text(m);
    if (m->rela) relocate_table(m, m->rela, m->relasz);
    if (m->jmprel) relocate_table(m, m->jmprel, m->pltrelsz);
  }
  /* The system mapped the program it started this loader for with its own
     protections; they are set again only where text relocations changed them. */
  for (u32 i = 0; i < nmodules; i++)
    if (!interpreter || i > 0 || modules[i].textrel) protect(&modules[i]);

  /* The program's stack: argc, argv from PROGRAM on, envp, and the auxiliary
     vector with the program's headers and entry point. */
  u32 new_argc = argc - first_arg;
  /* The words are argc, the arguments and a null, the environment with its null (auxv-envp), and
     the kept auxiliary pairs plus at most four replacements and AT_NULL. */
  u32 words = 1 + new_argc + 1 + (u32)(auxv - envp) + (nauxv + 5) * 2;
  u32 stack_size = 8u << 20;
  u8* stack_area = map_anon(0, stack_size, 0);
  if (!stack_area) fail("cannot map the program's stack", "", "");
  /* 64 bytes are left above the data, and the start is rounded down to 16 bytes. */
  u32* sp = (u32*)(((u32)stack_area + stack_size - words * 4 - 64) & ~15u);
  u32* w = sp;
  *w++ = new_argc;
  for (u32 i = first_arg; i < argc; i++) *w++ = argv[i];
  *w++ = 0;
  u32 new_envp = (u32)w;
  for (u32* e = envp; *e; e++) *w++ = *e;
  *w++ = 0;
  for (u32* a = auxv; a[0] != at_null; a += 2) {
    /* These four are replaced so they describe the program even when the kernel's values described
       this loader. */
    if (a[0] == at_phdr || a[0] == at_phent || a[0] == at_phnum || a[0] == at_entry) continue;
    *w++ = a[0];
    *w++ = a[1];
  }
  *w++ = at_phdr, *w++ = exe->phdr_address;
  *w++ = at_phent, *w++ = 32;
  *w++ = at_phnum, *w++ = exe->nsegs;
  *w++ = at_entry, *w++ = exe->entry;
  *w++ = at_null, *w++ = 0;

  /* Initializers run from the last library loaded back to modules[1]; the program, at index 0, is
     skipped. argv is at sp+1. */
  for (u32 i = nmodules; i-- > 1;) run_initializers(&modules[i], new_argc, (u32)(sp + 1), new_envp);
  loader_enter(exe->entry, sp, thread_pointer);
}
