// The CTF link of a program's worth of inputs: N dicts of about 200 types
// each, four fifths of them the same in every input (base types, structs that
// point at each other, typedefs, arrays, function types) and the rest the
// input's own, merged by the deduplicator and serialized.  Time per input
// should stay flat as N grows.  Also one struct of many members built alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dorvel/ctf-impl.h"
#include "dorvel/ctf-link.h"

namespace {

constexpr int shared_structs = 30;
constexpr int own_structs = 10;

// One input's dict: 6 base types, then per shared struct a struct, a pointer
// to it, a typedef, an array and a function type (150), then per own struct
// the same four kinds (40): about 200 types.
std::vector<unsigned char> make_input(int n) {
  int err = 0;
  ctf_dict* d = ctf_new_writable_dict(&err);
  ctf_set_cu_name(d, ("unit" + std::to_string(n) + ".c").c_str());
  ctf_encoding i32{CTF_INT_SIGNED, 0, 32}, u32{0, 0, 32}, c8{CTF_INT_SIGNED | CTF_INT_CHAR, 0, 8};
  ctf_id_t i = ctf_add_integer_type(d, CTF_ADD_ROOT, "int", &i32);
  ctf_id_t u = ctf_add_integer_type(d, CTF_ADD_ROOT, "unsigned int", &u32);
  ctf_id_t c = ctf_add_integer_type(d, CTF_ADD_ROOT, "char", &c8);
  ctf_id_t l = ctf_add_integer_type(d, CTF_ADD_ROOT, "long", &i32);
  ctf_id_t cp = ctf_add_pointer_type(d, CTF_ADD_ROOT, c);
  ctf_add_pointer_type(d, CTF_ADD_ROOT, i);
  std::vector<ctf_id_t> structs, pointers;
  for (int k = 0; k < shared_structs; k++) {
    structs.push_back(ctf_add_struct_type(d, CTF_ADD_ROOT, ("s" + std::to_string(k)).c_str()));
    pointers.push_back(ctf_add_pointer_type(d, CTF_ADD_ROOT, structs.back()));
  }
  auto fill = [&](ctf_id_t s, int k) {
    ctf_add_member_aligned(d, s, "count", i);
    ctf_add_member_aligned(d, s, "flags", u);
    ctf_add_member_aligned(d, s, "name", cp);
    ctf_add_member_aligned(d, s, "next", pointers[static_cast<size_t>(k + 1) % pointers.size()]);
    ctf_add_member_aligned(d, s, "size", l);
  };
  for (int k = 0; k < shared_structs; k++) {
    fill(structs[static_cast<size_t>(k)], k);
    ctf_add_typedef_type(d, CTF_ADD_ROOT, ("s" + std::to_string(k) + "_t").c_str(), structs[static_cast<size_t>(k)]);
    ctf_array_info a{structs[static_cast<size_t>(k)], i, static_cast<uint32_t>(k + 1)};
    ctf_add_array(d, CTF_ADD_ROOT, &a);
    ctf_func_info f{i, 1, 0};
    ctf_add_function_type(d, CTF_ADD_ROOT, &f, &pointers[static_cast<size_t>(k)]);
  }
  for (int k = 0; k < own_structs; k++) {
    std::string name = "own" + std::to_string(n) + "_" + std::to_string(k);
    ctf_id_t s = ctf_add_struct_type(d, CTF_ADD_ROOT, name.c_str());
    fill(s, k);
    ctf_id_t p = ctf_add_pointer_type(d, CTF_ADD_ROOT, s);
    ctf_add_typedef_type(d, CTF_ADD_ROOT, (name + "_t").c_str(), s);
    ctf_func_info f{p, 1, 0};
    ctf_add_function_type(d, CTF_ADD_ROOT, &f, &p);
  }
  size_t size = 0;
  unsigned char* bytes = ctf_write_mem(d, &size, static_cast<size_t>(-1));
  std::vector<unsigned char> out(bytes, bytes + size);
  free(bytes);
  ctf_dict_close(d);
  return out;
}

void BM_CtfLink(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::vector<std::vector<unsigned char>> inputs;
  for (int k = 0; k < n; k++) inputs.push_back(make_input(k));
  size_t out_size = 0;
  for (auto _ : state) {
    int err = 0;
    ctf_dict* output = ctf_new_writable_dict(&err);
    for (int k = 0; k < n; k++) {
      ctf_section_view view{".ctf", inputs[static_cast<size_t>(k)].data(), inputs[static_cast<size_t>(k)].size(), 1};
      ctf_link_add_input(output, ctf_arc_bufopen(&view, nullptr, nullptr, &err), ("unit" + std::to_string(k)).c_str());
    }
    if (ctf_link_merge(output, CTF_LINK_FLAG_OMIT_VARIABLES) < 0) state.SkipWithError("merge failed");
    unsigned char* bytes = ctf_link_serialize(output, &out_size, 4096);
    benchmark::DoNotOptimize(bytes);
    free(bytes);
    ctf_dict_close(output);
  }
  state.counters["inputs"] = n;
  state.counters["output_bytes"] = static_cast<double>(out_size);
  state.counters["per_input"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CtfLink)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);

// One struct of N members, built and serialized, as the link's emission
// builds a wide output struct: time per member should stay flat as N grows.
void BM_CtfWideStruct(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::vector<std::string> names;
  for (int k = 0; k < n; k++) names.push_back("member_" + std::to_string(k));
  for (auto _ : state) {
    int err = 0;
    ctf_dict* d = ctf_new_writable_dict(&err);
    ctf_encoding i32{CTF_INT_SIGNED, 0, 32};
    ctf_id_t i = ctf_add_integer_type(d, CTF_ADD_ROOT, "int", &i32);
    ctf_id_t s = ctf_add_struct_type(d, CTF_ADD_ROOT, "wide");
    for (const std::string& name : names)
      if (ctf_add_member_aligned(d, s, name.c_str(), i) < 0) state.SkipWithError("member refused");
    size_t size = 0;
    unsigned char* bytes = ctf_write_mem(d, &size, static_cast<size_t>(-1));
    benchmark::DoNotOptimize(bytes);
    free(bytes);
    ctf_dict_close(d);
  }
  state.counters["per_member"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CtfWideStruct)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
