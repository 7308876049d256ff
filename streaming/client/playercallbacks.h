#pragma once
// Pieces of the player's session callbacks that stand on their own.
#include "foundation/utlstring.h"
#include "streaming/client/streamplayer.h"

class IStreamPlayerSession;

// The text the player shows for a stream error; false for results that show nothing
// (k_EStreamResultNone and unknown codes). Connection failures name the first configured
// host (an unset address when there is none or no session).
bool BGetStreamErrorMessage(EStreamResult eResult, IStreamPlayerSession *pSession, CUtlString *psMessage);
