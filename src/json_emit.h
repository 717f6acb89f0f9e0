// Writers of JSON fragments into a caller's buffer. Each takes the write
// position, the room left and a value; none stores a byte past the room.
#pragma once

int json_emit_int(char *pos, int size, long value);
int json_emit_double(char *pos, int size, double value);
int json_emit_raw_str(char *pos, int size, const char *text);
int json_emit_quoted_str(char *pos, int size, const char *text);

// Escapes `text` as the contents of a JSON string (no surrounding quotes)
// into `dst` of `size` bytes, always NUL-terminated when size > 0. Returns
// the bytes written without the NUL. Used by the printf-built messages.
int json_escape_into(char *dst, int size, const char *text);
