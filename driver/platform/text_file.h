// Reading a text file of the host's directory (the init file) a character at
// a time. The file is opened in binary mode, so every build sees the same
// bytes; the one difference of the Windows C runtime's text files that old
// init files rely on, a Ctrl-Z that ends the text, is kept here.
#pragma once

#include <cstdint>

namespace kesta {

struct TextFile;

inline constexpr int kEndOfText = -1;

// Null when the file cannot be opened for reading, or is no regular file of
// at most `maxBytes` (a directory would read as empty, a FIFO block, a
// device never end).
TextFile* OpenTextFile(const char* name, uint64_t maxBytes);
// The next character (0 to 255), or kEndOfText at the end of the file, on a
// read error, and on Windows at a Ctrl-Z (and at every read after it).
int ReadTextChar(TextFile* file);
// Gives back the character just read, for the next ReadTextChar.
void UnreadTextChar(TextFile* file, int c);
void CloseTextFile(TextFile* file);

}  // namespace kesta
