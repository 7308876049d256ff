#pragma once
// Util_: small text, file and identifier helpers shared by the server's modules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <sys/socket.h>

uint16_t Util_nextId();
void Util_readUuid(uint8_t uuid[16]);
void Util_addressToText(const struct sockaddr *address, char *text, size_t size);
char *Util_replaceAll(const char *text, const char *pattern, const char *replacement);
void Util_replaceChar(char *text, char oldChar, char newChar);
void Util_cutAtLineEnd(char *text);
void Util_cutAtNewline(char *text);
bool Util_endsWith(const char *text, const char *suffix);
void Util_toUpper(char *text);
bool Util_isAllZeros(const char *text);
bool Util_fileExists(const char *path);
// Length of the link text, or -1.
long Util_readExePath(char *buffer, size_t size);
bool Util_isRoot();

// The fields of a comma-separated text, empty fields skipped.
std::vector<std::string> Util_splitCommas(const char *text);

// A fixed system path ("/sys/...", "/dev/...") with the test root in front.
std::string Util_systemPath(const char *absolutePath);
// Copies at most size - 1 characters and always terminates (size > 0).
void Util_copyText(char *dst, size_t size, const char *src);

#ifdef PONTIS_TEST_HOOKS
void Util_resetIdForTest();
#endif
