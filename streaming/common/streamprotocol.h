#pragma once
// Values both ends of the stream protocol must hold alike. The client and the host side
// (including the test host) take them from here only.
#include "foundation/basetypes.h"

// Payload of a Connect that asks for CRC-protected packets; both ends compare it.
constexpr uint32 STREAM_CONNECT_CHECK_VALUE = 0x6B1E52D3;

// The text whose HMAC-SHA256 under the authentication token proves that a client holds
// the token. Sent without a terminating zero.
constexpr char STREAM_AUTH_TEXT[] = "pontis-stream-auth-0001";
constexpr uint32 STREAM_AUTH_TEXT_LEN = sizeof(STREAM_AUTH_TEXT) - 1;
static_assert(STREAM_AUTH_TEXT_LEN == 23, "the protocol fixes the text at 23 characters");
