#ifndef SERVER_DATA_TEXT_H
#define SERVER_DATA_TEXT_H

// Room for the text of a full receive in which every byte is escaped.
enum { DATA_TEXT_CAPACITY = 4 * 8000 + 1 };

// Write into text, as one zero-terminated string, the received bytes up to
// the first zero byte among them. Client bytes are untrusted: control bytes
// other than TAB, CR and LF are written as \xHH so that no client can drive
// the operator's terminal. text must hold 4 * count + 1 characters.
// Returns the length of the text.
int format_data_text(const char *bytes, int count, char *text);

#endif
