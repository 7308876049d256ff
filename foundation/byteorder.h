#pragma once
// Little-endian loads and stores of the protocol's binary fields, byte by byte,
// so neither the host's byte order nor alignment matters.
#include "foundation/basetypes.h"

#include <type_traits>

template <typename T> inline void WriteLittleEndian(uint8 *p, T value)
{
	static_assert(std::is_integral_v<T>, "integers");
	const auto v = uint64(std::make_unsigned_t<T>(value));
	for (size_t i = 0; i < sizeof(T); ++i)
		p[i] = uint8(v >> (8 * i));
}

template <typename T> inline T ReadLittleEndian(const uint8 *p)
{
	static_assert(std::is_integral_v<T>, "integers");
	uint64 v = 0;
	for (size_t i = 0; i < sizeof(T); ++i)
		v |= uint64(p[i]) << (8 * i);
	return T(std::make_unsigned_t<T>(v));
}
