/*
 * Implements an owning, nul-terminated heap string. Assignments and formatted text go through
 * SetValue or SetDirect to TakeCopy, which builds the new block before releasing the old one;
 * Append on existing text follows the same order. Setting an empty value stores a null pointer
 * instead of a block. No length is stored, so it is counted afresh whenever needed.
 */
#include "foundation/utlstring.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char k_szTooLong[] = "Assertion failed: length > k_cchMaxString";

// The pointer must be null before SetValue runs, which compares it and may free it.
CUtlString::CUtlString(const char *pValue) : m_pString(nullptr)
{
	SetValue(pValue);
}

CUtlString::CUtlString(const CUtlString &other) : m_pString(nullptr)
{
	SetValue(other.String());
}

CUtlString::~CUtlString()
{
	free(m_pString);
}

CUtlString &CUtlString::operator=(const char *pValue)
{
	SetValue(pValue);
	return *this;
}

CUtlString &CUtlString::operator=(const CUtlString &other)
{
	SetValue(other.String());
	return *this;
}

CUtlString &CUtlString::operator=(CUtlString &&other) noexcept
{
	Swap(other);
	return *this;
}

// Copies exactly len bytes and adds the terminator, so pValue need not end in a nul. If malloc
// fails, the old text stays.
void CUtlString::TakeCopy(const char *pValue, size_t len)
{
	if (len + 1 > k_cchMaxString)
		AssertMsg(false, k_szTooLong);
	char *pNew = static_cast<char *>(malloc(len + 1));
	if (!pNew)
	{
		Error("CUtlString: out of memory for %zu bytes\n", len + 1);
		return;
	}
	memcpy(pNew, pValue, len);
	pNew[len] = '\0';
	// Released only now: pValue may point into the old text.
	free(m_pString);
	m_pString = pNew;
}

void CUtlString::SetValue(const char *pValue)
{
	if (pValue == m_pString)
		return;
	if (!pValue || !pValue[0])
	{
		free(m_pString);
		m_pString = nullptr;
		return;
	}
	TakeCopy(pValue, strlen(pValue));
}

// Can take part of a longer text. A nul among the len bytes ends the string as far as Length can
// see.
void CUtlString::SetDirect(const char *pValue, int len)
{
	Assert(len >= 0);
	Assert(len == 0 || pValue != NULL);
	if (len < 0 || (len > 0 && !pValue))
		return;
	if (len == 0)
	{
		free(m_pString);
		m_pString = nullptr;
		return;
	}
	TakeCopy(pValue, static_cast<size_t>(len));
}

void CUtlString::Append(const char *pValue, int len)
{
	if (!m_pString)
	{
		SetDirect(pValue, len);
		return;
	}
	Assert(len >= 0);
	if (!pValue || !pValue[0] || len < 0)
		return;

	size_t n = strlen(m_pString);
	// Counts the terminator: "abc" plus 2 characters gives 6, and the nul lands at index 5.
	size_t total = n + static_cast<size_t>(len) + 1;
	if (total > k_cchMaxString)
	{
		AssertMsg(false, k_szTooLong);
		return;
	}
	// A new block instead of realloc, because pValue may point into the current text; that is
	// freed after both parts are copied.
	char *pNew = static_cast<char *>(malloc(total));
	if (!pNew)
	{
		Error("CUtlString: out of memory for %zu bytes\n", total);
		return;
	}
	memcpy(pNew, m_pString, n);
	memcpy(pNew + n, pValue, static_cast<size_t>(len));
	pNew[total - 1] = '\0';
	free(m_pString);
	m_pString = pNew;
}

void CUtlString::Append(const char *pValue)
{
	if (!pValue || !pValue[0])
		return;
	size_t len = strlen(pValue);
	// Tested before the cast to int. A text that is too long is dropped whole, not cut.
	if (len + 1 > k_cchMaxString)
	{
		AssertMsg(false, k_szTooLong);
		return;
	}
	Append(pValue, static_cast<int>(len));
}

CUtlString &CUtlString::operator+=(const char *pValue)
{
	Append(pValue);
	return *this;
}

void CUtlString::AppendChar(char ch)
{
	// ch has no terminator after it, so the form with a length is needed.
	if (ch != '\0')
		Append(&ch, 1);
}

int CUtlString::Format(const char *pFormat, ...)
{
	va_list args;
	va_start(args, pFormat);
	int len = FormatV(pFormat, args);
	va_end(args);
	return len;
}

int CUtlString::FormatV(const char *pFormat, va_list args)
{
	Assert(pFormat != NULL);
	if (!pFormat)
		return -1;
	char *pText = nullptr;
	// Formats into a separate buffer, so arguments may refer to this string's own text. On failure
	// the result is negative and the string keeps its value.
	int len = vasprintf(&pText, pFormat, args);
	if (len >= 0 && pText)
	{
		SetValue(pText);
		free(pText);
	}
	return len;
}

int CUtlString::Length() const
{
	return m_pString ? static_cast<int>(strlen(m_pString)) : 0;
}

void CUtlString::ToUpper()
{
	if (!m_pString)
		return;
	// toupper is undefined for negative values other than EOF, which a signed char can hold, hence
	// the unsigned cast.
	for (char *p = m_pString; *p; ++p)
		*p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
}

void CUtlString::Truncate(int n)
{
	Assert(n >= 0);
	if (n < 0 || !m_pString)
		return;
	// Only shortens: "hello" cut at 2 is "he", and at 5 or more it is unchanged. The block keeps
	// its size, and n of 0 leaves an empty text in it, not a null pointer.
	if (static_cast<size_t>(n) < strlen(m_pString))
		m_pString[n] = '\0';
}

bool CUtlString::operator<(const CUtlString &other) const
{
	// Orders by byte value, so case matters.
	return strcmp(String(), other.String()) < 0;
}

bool CUtlString::operator==(const CUtlString &other) const
{
	return strcmp(String(), other.String()) == 0;
}
