/*
 * Looks a message type up in the protobuf enum that its channel selects and returns the declared
 * name. A type that enum lacks leaves the switch and reads UNKNOWN.
 */
#include "streaming/proto/messagename.h"

#include "streaming/proto/stream.pb.h"

const char *GetMessageName(uint8 nChannel, uint8 nMessage)
{
	// The generated _Name gives an empty text for undeclared values, so check first.
	switch (nChannel)
	{
	case k_EStreamChannelDiscovery:
		// The generated _Name returns a reference to a static string, so the c_str() pointer stays
		// valid after the return.
		if (EStreamDiscoveryMessage_IsValid(nMessage))
			return EStreamDiscoveryMessage_Name(static_cast<EStreamDiscoveryMessage>(nMessage)).c_str();
		break;
	case k_EStreamChannelControl:
		if (EStreamControlMessage_IsValid(nMessage))
			return EStreamControlMessage_Name(static_cast<EStreamControlMessage>(nMessage)).c_str();
		break;
	case k_EStreamChannelStats:
		if (EStreamStatsMessage_IsValid(nMessage))
			return EStreamStatsMessage_Name(static_cast<EStreamStatsMessage>(nMessage)).c_str();
		break;
	default:
		if (EStreamDataMessage_IsValid(nMessage))
			return EStreamDataMessage_Name(static_cast<EStreamDataMessage>(nMessage)).c_str();
		break;
	}
	return "UNKNOWN";
}
