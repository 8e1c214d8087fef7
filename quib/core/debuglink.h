// Separate debug files: the .gnu_debuglink and .gnu_debugaltlink sections,
// build ids and the paths formed from them, the search of the standard places
// for a debug file with its checks, and writing a .gnu_debuglink section.
#pragma once
#include <cstdint>

struct quib;
struct quib_section;
struct quib_build_id;

uint32_t quib_crc32(uint32_t crc, const uint8_t* data, uint64_t length);
char* _quib_read_debuglink(quib* file, uint32_t* crc);
char* quib_read_debuglink(quib* file, uint32_t* crc);
char* _quib_read_debugaltlink(quib* file, uint64_t* build_id_length, uint8_t** build_id);
char* _quib_debugaltlink_name(quib* file);
const quib_build_id* quib_build_id_read(quib* file);
char* _quib_build_id_path(quib* file, const quib_build_id** build_id);

using quib_debug_name_fn = char* (*)(quib* file, void* data);
using quib_debug_check_fn = bool (*)(const char* path, void* data);
char* _quib_debug_file_search(quib* file, const char* debug_dir, bool include_dirs, quib_debug_name_fn get_name,
                              quib_debug_check_fn check, void* data);
char* quib_debug_file_by_link(quib* file, const char* debug_dir);
char* quib_debug_file_by_altlink(quib* file, const char* debug_dir);
char* quib_debug_file_by_build_id(quib* file, const char* debug_dir);
bool _quib_file_exists(const char* path, void* data);
bool _quib_debug_file_crc_matches(const char* path, void* crc);
bool _quib_build_id_file_matches(const char* path, void* build_id);
quib_section* quib_debuglink_section_create(quib* output, const char* debug_path);
bool quib_debuglink_section_fill(quib* output, quib_section* section, const char* debug_path);
