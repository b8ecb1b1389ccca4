// Dump and restore of a damaged index file.
#pragma once

#include <cstdint>

// Dumps the keyed file at path as SQL text (schema, rows, indexes) into a
// heap block (vx_free it). The result is the number of errors met; the text
// ends with "COMMIT;\n" only when there were none. A table whose rows cannot
// be read from either end counts as an error.
int fs_index_dump(const char *path, uint64_t size_hint, char **text, uint32_t *text_len);
// Runs the dump text in a new keyed file at path inside "BEGIN;", statement
// by statement; the result is that of the open or of "BEGIN;".
int fs_index_restore(const char *path, const char *text);
// Dumps the index file of the open index; with no error it deletes the file
// and restores the dump into a new one (0). Otherwise the error count.
int fs_index_repair(uint64_t file_size);
