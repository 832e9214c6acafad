// Bounded single-line copies of texts from users and clients, fit for file
// names, log lines and filed reports.
#pragma once

// A new string the caller frees with free(), or null for a null text (or when
// memory runs out). Every byte below 0x20 and 0x7F becomes a blank; the copy
// holds at most 255 bytes, cut at a UTF-8 character boundary.
char* CopySanitizedString(const char* text);
