#pragma once
// Declared names of stream message types, for log lines.
#include "foundation/basetypes.h"

// The declared name of message type nMessage on channel nChannel (0 discovery, 1 control,
// 2 stats, 3 and up data), or "UNKNOWN" when that channel declares no such type.
// The text lives as long as the program.
const char *GetMessageName(uint8 nChannel, uint8 nMessage);
