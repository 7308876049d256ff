#pragma once
// Bounded, always-terminated wrappers over the C library's string and memory routines.
#include "foundation/basetypes.h"
#include "foundation/dbg.h"

#include <cstdarg>
#include <cstring>

inline void *D_memcpy(void *pDest, const void *pSrc, size_t count) { return memcpy(pDest, pSrc, count); }
inline void *D_memmove(void *pDest, const void *pSrc, size_t count) { return memmove(pDest, pSrc, count); }
inline void *D_memset(void *pDest, int fill, size_t count) { return memset(pDest, fill, count); }
inline int D_memcmp(const void *p1, const void *p2, size_t count) { return memcmp(p1, p2, count); }
inline size_t D_strlen(const char *pStr) { return strlen(pStr); }
inline int D_strcmp(const char *s1, const char *s2) { return strcmp(s1, s2); }

// strchr with the character cut to 8 bits.
inline const char *D_strchr(const char *pStr, int ch) { return strchr(pStr, static_cast<char>(static_cast<uint8>(ch))); }
inline char *D_strchr(char *pStr, int ch) { return strchr(pStr, static_cast<char>(static_cast<uint8>(ch))); }

// True for '0' to '9' only, whatever the locale.
inline bool D_iswdigit(wchar_t ch) { return ch >= L'0' && ch <= L'9'; }

// Copies at most maxLen - 1 characters and terminates; the rest of the destination is untouched.
void D_strncpy(char *pDest, const char *pSrc, int maxLen);

template <size_t N>
inline void D_strcpy_safe(char (&dest)[N], const char *pSrc)
{
	static_assert(N > 0 && N <= 0x7FFFFFFF, "destination array size");
	D_strncpy(dest, pSrc, static_cast<int>(N));
}

// Appends at most maxCharsToCopy characters (all when negative), never beyond destBufferSize.
char *D_strncat(char *pDest, const char *pSrc, size_t destBufferSize, int maxCharsToCopy = -1);

// Both return the number of characters stored, never the untruncated length.
int D_snprintf(char *pDest, int bufferLen, const char *pFormat, ...) PONTIS_PRINTF(3, 4);
int D_vsnprintfRet(char *pDest, int bufferLen, const char *pFormat, va_list args, bool *pbTruncated);

// Unsigned byte comparison of at most count bytes; -1, 0 or 1.
int D_strncmp(const char *s1, const char *s2, int count);

// Case-insensitive search; null when not found, on a null argument or an empty search text.
const char *D_stristr(const char *pStr, const char *pSearch);
char *D_stristr(char *pStr, const char *pSearch);

// Decimal, "0x" hexadecimal or 'c' character value; *ppEnd gets the end of what was parsed.
int32 D_atoi(const char *pStr, const char **ppEnd = nullptr);

// Decodes pairs of hex digits into a zero-filled output; other characters count as 0.
void D_hextobinary(const char *pHex, int hexLen, uint8 *pOut, int outSize);

void D_FixSlashes(char *pPath, char separator = '/');
const char *D_UnqualifiedFileName(const char *pPath);
bool D_IsAbsolutePath(const char *pPath);

// Trims white space at both ends in place; returns the new length.
int D_StrTrim(char *pStr);

// Fixed-size formatted text for short-lived use; the flags are kept for the callers' spelling.
template <int SIZE_BUF, bool bQuietTruncation = true, bool bAlwaysTerminate = true>
class CFmtStrN
{
public:
	static_assert(SIZE_BUF > 0, "buffer size");

	CFmtStrN() : m_nLength(0) { m_szBuf[0] = '\0'; }

	explicit CFmtStrN(const char *pFormat, ...) PONTIS_PRINTF(2, 3)
	{
		va_list args;
		va_start(args, pFormat);
		m_nLength = D_vsnprintfRet(m_szBuf, SIZE_BUF, pFormat, args, nullptr);
		va_end(args);
		m_szBuf[SIZE_BUF - 1] = '\0';
	}

	const char *String() const { return m_szBuf; }
	const char *Get() const { return m_szBuf; }
	operator const char *() const { return m_szBuf; }
	int Length() const { return m_nLength; }

private:
	char m_szBuf[SIZE_BUF];
	int32 m_nLength;
};

typedef CFmtStrN<256, true, true> CFmtStr;
