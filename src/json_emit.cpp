// STUB: replaced by the JSON writer.
#include "json_emit.h"
int json_emit_int(char *, int, long) { return 0; }
int json_emit_double(char *, int, double) { return 0; }
int json_emit_raw_str(char *, int, const char *) { return 0; }
int json_emit_quoted_str(char *, int, const char *) { return 0; }
int json_escape_into(char *dst, int size, const char *) { if (size > 0) *dst = 0; return 0; }
