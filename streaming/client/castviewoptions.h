#pragma once
// The command line of castview: options into the session's configuration and capabilities,
// the host address and the authentication token text. Main thread only.
//
// The token is a secret: it is never logged, its characters in argv are overwritten once it
// is copied (argv is readable in /proc), and its copy is wiped once it has been decoded.
#include "foundation/basetypes.h"
#include "foundation/netadr.h"
#include "foundation/utlbuffer.h"
#include "foundation/utlstring.h"

class CStreamClient;

// Port used when --server names none (or port 0).
constexpr uint16 k_unCastviewDefaultPort = 27031;

struct CastviewOptions_t
{
	netadr_t m_adrServer;        // IP kind, address 0, port 0 until --server
	CUtlString m_sToken;         // hex text; empty when none was given
	bool m_bFullscreen = true;
	bool m_bVSync = true;
	bool m_bMicrophone = false;
	bool m_bThreadedNetwork = false; // no option sets it
	float m_flMouseScale = 1.0f;
};

enum ECastviewParseResult
{
	k_ECastviewParseOK = 0,
	k_ECastviewParseUsage = 1,      // the usage line was logged
	k_ECastviewParseBadAddress = 2, // the --server value was logged as unparsable
};

// Reads argv[1..] in order into the options and the session's configuration and
// capabilities; the first argument that is no option ends the parsing. Overwrites the
// token's characters in argv.
ECastviewParseResult ParseCastviewOptions(int argc, char **argv, CStreamClient &client, CastviewOptions_t *pOptions);

// Logs the usage line with the program name.
void PrintUsage(const char *pszProgram);

// Decodes length / 2 bytes of the hex text (an odd last digit is dropped); characters that
// are no hex digits read as 0. Returns the byte count put into the buffer.
int DecodeAuthToken(const char *pszHex, CUtlBuffer &buf);

// Zeroes the text in place and empties the string.
void WipeString(CUtlString &s);
