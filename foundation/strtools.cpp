/*
 * Copies, appends, formats, compares, searches and parses C strings in buffers the caller owns,
 * with a few path helpers. Writers of text take the full buffer size and keep one place for the
 * terminator. Null strings are tested again after the Assert, so a build that carries on past it
 * does not read through them. No state is shared between calls.
 */
#include "foundation/strtools.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

void D_strncpy(char *pDest, const char *pSrc, int maxLen)
{
	Assert(maxLen >= 0);
	Assert(maxLen == 0 || pDest != NULL);
	Assert(pSrc != NULL);
	if (maxLen <= 0 || !pDest || !pSrc)
		return;

	int i = 0;
	// With maxLen 4, "hello" is stored as "hel"; an empty source stores just the terminator.
	for (; i < maxLen - 1 && pSrc[i]; ++i)
		pDest[i] = pSrc[i];
	pDest[i] = '\0';
}

char *D_strncat(char *pDest, const char *pSrc, size_t destBufferSize, int maxCharsToCopy)
{
	Assert(pDest != NULL);
	Assert(pSrc != NULL);
	if (!pDest || !pSrc)
		return pDest;

	size_t len = strlen(pDest);
	size_t srcLen = strlen(pSrc);
	size_t count = maxCharsToCopy < 0 ? srcLen : std::min(static_cast<size_t>(maxCharsToCopy), srcLen);
	// The sum must stay below the size to leave room for the terminator. Appending "xyz" to
	// "abcde" in 8 bytes gives 5 + 3 = 8, so count drops to 8 - 5 - 1 = 2 and "abcdexy" results.
	if (len + count >= destBufferSize)
	{
		// A destination already at or past the buffer's end gets nothing.
		if (len + 1 >= destBufferSize)
			return pDest;
		count = destBufferSize - len - 1;
	}
	if (count > 0)
		strncat(pDest, pSrc, count);
	return pDest;
}

int D_vsnprintfRet(char *pDest, int bufferLen, const char *pFormat, va_list args, bool *pbTruncated)
{
	Assert(bufferLen > 0);
	Assert(pDest != NULL);
	Assert(pFormat != NULL);
	if (pbTruncated)
		*pbTruncated = false;
	if (bufferLen <= 0 || !pDest)
		return 0;
	if (!pFormat)
	{
		pDest[0] = '\0';
		return 0;
	}

	int len = vsnprintf(pDest, static_cast<size_t>(bufferLen), pFormat, args);
	// vsnprintf returns the length it wanted, not what it stored: 10 characters into 8 bytes
	// report 7 and truncation. A formatting error is reported as truncation too.
	if (len < 0 || len >= bufferLen)
	{
		len = bufferLen - 1;
		if (pbTruncated)
			*pbTruncated = true;
	}
	pDest[len] = '\0';
	return len;
}

int D_snprintf(char *pDest, int bufferLen, const char *pFormat, ...)
{
	va_list args;
	va_start(args, pFormat);
	int len = D_vsnprintfRet(pDest, bufferLen, pFormat, args, nullptr);
	va_end(args);
	return len;
}

int D_strncmp(const char *s1, const char *s2, int count)
{
	Assert(count >= 0);
	Assert(count == 0 || s1 != NULL);
	Assert(count == 0 || s2 != NULL);
	if (count <= 0 || !s1 || !s2)
		return 0;

	for (int i = 0; i < count; ++i)
	{
		// Plain char may be signed, which would sort bytes from 0x80 up before the ASCII letters.
		uint8 c1 = static_cast<uint8>(s1[i]);
		uint8 c2 = static_cast<uint8>(s2[i]);
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (c1 == '\0')
			break;
	}
	return 0;
}

static int LowerByte(char ch)
{
	// tolower is undefined for negative values other than EOF, hence the cast.
	return tolower(static_cast<uint8>(ch));
}

const char *D_stristr(const char *pStr, const char *pSearch)
{
	Assert(pStr != NULL);
	Assert(pSearch != NULL);
	if (!pStr || !pSearch || !*pSearch)
		return nullptr;

	for (const char *pStart = pStr; *pStart; ++pStart)
	{
		const char *s = pStart;
		const char *t = pSearch;
		while (*s && *t && LowerByte(*s) == LowerByte(*t))
		{
			++s;
			++t;
		}
		if (!*t)
			return pStart;
		if (!*s)
			break; // the rest of the text is shorter than the search text
	}
	return nullptr;
}

char *D_stristr(char *pStr, const char *pSearch)
{
	// The cast to const picks the other overload; without it this function would call itself
	// forever.
	return const_cast<char *>(D_stristr(static_cast<const char *>(pStr), pSearch));
}

static int HexDigitValue(char ch)
{
	if (ch >= '0' && ch <= '9')
		return ch - '0';
	if (ch >= 'a' && ch <= 'f')
		return ch - 'a' + 10;
	if (ch >= 'A' && ch <= 'F')
		return ch - 'A' + 10;
	return -1;
}

int32 D_atoi(const char *pStr, const char **ppEnd)
{
	if (!pStr)
	{
		AssertMsg(false, "NULL buffer passed to D_atoi()");
		if (ppEnd)
			*ppEnd = nullptr;
		return 0;
	}

	// Unsigned arithmetic: long numbers wrap at 32 bits by design.
	const char *p = pStr;
	uint32 sign = 1;
	if (*p == '-')
	{
		// Multiplying by 0xFFFFFFFF negates modulo 2^32, so "-12" gives -12 with no signed
		// overflow.
		sign = static_cast<uint32>(-1);
		++p;
	}
	else if (*p == '+')
	{
		++p;
	}

	uint32 value = 0;
	const char *pEnd;
	if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
	{
		// Until a hex digit follows, the parse ends just after the '0', so "0xg" gives 0 and
		// leaves "xg".
		pEnd = p + 1;
		p += 2;
		for (int digit; (digit = HexDigitValue(*p)) >= 0; ++p)
		{
			value = value * 16 + static_cast<uint32>(digit);
			pEnd = p + 1;
		}
	}
	else if (*p == '\'')
	{
		// The character's byte is the value: 'A' gives 65. The closing quote is not consumed, so
		// *ppEnd points at it.
		value = static_cast<uint8>(p[1]);
		// A quote at the very end yields 0 and stops at the terminator.
		pEnd = p[1] ? p + 2 : p + 1;
	}
	else
	{
		// With no digits the end goes back to the very start, before any sign, which lets a caller
		// tell "-" from a real 0.
		pEnd = pStr;
		for (; *p >= '0' && *p <= '9'; ++p)
		{
			value = value * 10 + static_cast<uint32>(*p - '0');
			pEnd = p + 1;
		}
	}

	if (ppEnd)
		*ppEnd = pEnd;
	return static_cast<int32>(value * sign);
}

void D_hextobinary(const char *pHex, int hexLen, uint8 *pOut, int outSize)
{
	Assert(pOut != NULL);
	Assert(outSize >= 0);
	if (!pOut || outSize <= 0)
		return;
	memset(pOut, 0, static_cast<size_t>(outSize));
	Assert(pHex != NULL);
	if (!pHex || hexLen <= 0)
		return;

	// An odd last digit is dropped: "1aF" decodes to the single byte 0x1A.
	int n = static_cast<int>(strnlen(pHex, static_cast<size_t>(hexLen))) & ~1;
	for (int i = 0, o = 0; i < n && o < outSize; i += 2, ++o)
	{
		int hi = HexDigitValue(pHex[i]);
		int lo = HexDigitValue(pHex[i + 1]);
		pOut[o] = static_cast<uint8>((hi < 0 ? 0 : hi) * 16 + (lo < 0 ? 0 : lo));
	}
}

void D_FixSlashes(char *pPath, char separator)
{
	Assert(pPath != NULL);
	if (!pPath)
		return;
	for (char *p = pPath; *p; ++p)
	{
		if (*p == '\\' || *p == '/')
			*p = separator;
	}
}

const char *D_UnqualifiedFileName(const char *pPath)
{
	Assert(pPath != NULL);
	if (!pPath)
		return nullptr;
	// Only '/' separates here, so paths with backslashes need D_FixSlashes first. A path ending in
	// '/' gives an empty name, and the result points into pPath.
	const char *pSlash = strrchr(pPath, '/');
	return pSlash ? pSlash + 1 : pPath;
}

bool D_IsAbsolutePath(const char *pPath)
{
	Assert(pPath != NULL);
	if (!pPath)
		return false;
	// A colon anywhere counts as absolute, as in "C:/x".
	return strchr(pPath, ':') != nullptr || pPath[0] == '/' || pPath[0] == '\\';
}

int D_StrTrim(char *pStr)
{
	Assert(pStr != NULL);
	if (!pStr)
		return 0;

	const char *pRead = pStr;
	while (*pRead && isspace(static_cast<uint8>(*pRead)))
		++pRead;

	char *pWrite = pStr;
	char *pTrailing = nullptr; // start of the current run of white space
	// Copying forward in place works because pWrite never passes pRead. For " a b ", pTrailing is
	// set at the inner space, cleared by 'b' and set again at index 3, where the text is cut.
	for (; *pRead; ++pRead, ++pWrite)
	{
		*pWrite = *pRead;
		if (isspace(static_cast<uint8>(*pRead)))
		{
			if (!pTrailing)
				pTrailing = pWrite;
		}
		else
		{
			pTrailing = nullptr;
		}
	}
	char *pEnd = pTrailing ? pTrailing : pWrite;
	*pEnd = '\0';
	return static_cast<int>(pEnd - pStr);
}
