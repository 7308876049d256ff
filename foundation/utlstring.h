#pragma once
// Heap-held text: a single pointer, null when empty, so it is cheap to keep and to move.
#include "foundation/basetypes.h"
#include "foundation/dbg.h"
#include "foundation/utlmemory.h"

#include <cstdarg>

class CUtlString
{
public:
	// Largest allocation (text plus NUL) a string may have.
	static constexpr size_t k_cchMaxString = 0x7FFF0000;

	CUtlString() : m_pString(nullptr) {}
	CUtlString(const char *pValue);
	CUtlString(const CUtlString &other);
	CUtlString(CUtlString &&other) noexcept : m_pString(other.m_pString) { other.m_pString = nullptr; }
	~CUtlString();

	CUtlString &operator=(const char *pValue);
	CUtlString &operator=(const CUtlString &other);
	CUtlString &operator=(CUtlString &&other) noexcept;

	void Set(const char *pValue) { SetValue(pValue); }
	void SetValue(const char *pValue);
	// Copies exactly len bytes of pValue and terminates them.
	void SetDirect(const char *pValue, int len);

	// Appends len bytes of pValue; fails and keeps the text when the result would be too long.
	void Append(const char *pValue, int len);
	void Append(const char *pValue);
	CUtlString &operator+=(const char *pValue);
	void AppendChar(char ch);

	// Returns the formatted length, or -1 with the old text kept.
	int Format(const char *pFormat, ...) PONTIS_PRINTF(2, 3);
	int FormatV(const char *pFormat, va_list args);

	// Never null.
	const char *String() const { return m_pString ? m_pString : ""; }
	const char *Get() const { return String(); }
	operator const char *() const { return String(); }
	// The writable text itself; null when empty.
	char *Access() { return m_pString; }

	int Length() const;
	bool IsEmpty() const { return !m_pString || !m_pString[0]; }

	void ToUpper();
	// Cuts the text to n bytes; the allocation stays.
	void Truncate(int n);

	bool operator<(const CUtlString &other) const;
	bool operator==(const CUtlString &other) const;
	bool operator!=(const CUtlString &other) const { return !(*this == other); }

	void Swap(CUtlString &other)
	{
		char *p = m_pString;
		m_pString = other.m_pString;
		other.m_pString = p;
	}

private:
	// Replaces the text with a fresh copy of len bytes; old text is released last.
	void TakeCopy(const char *pValue, size_t len);

	char *m_pString;
};

// One owned pointer: containers may move it bytewise.
template <> struct CUtlRelocatable<CUtlString> : std::true_type
{
};
