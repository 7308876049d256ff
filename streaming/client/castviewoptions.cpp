/*
 * Turns the argument list into settings on three targets: the options struct, the session's
 * configuration and capabilities, and the session itself. Parsing runs left to right, so a later
 * option overrides an earlier one, and it stops at the token or at the first error; what was set
 * before an error stays set. The token is then handled in steps: copied, scrubbed from argv,
 * decoded from hex into a buffer, and its text copy wiped by the caller's use of the last
 * function.
 */
#include "streaming/client/castviewoptions.h"

#include "foundation/dbg.h"
#include "foundation/strtools.h"
#include "streaming/client/streamclient.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void PrintUsage(const char *pszProgram)
{
	Error("Usage: %s [--windowed] [--novsync] [--nohwaccel] [--quality 1-3] [--captureres WxH] [--framerate N] "
	      "[--bitrate N (Kbit/s)] [--burst N (Kbit/s)] [--mousescale N] [--debug] [--noinput] [--enable-microphone] "
	      "authtoken\n",
	      pszProgram ? pszProgram : "castview");
}

namespace
{
// Overwrites the text so that it no longer shows in /proc/<pid>/cmdline.
void ScrubArgument(char *psz)
{
	if (!psz)
		return;
	size_t n = strlen(psz);
	// volatile: the store must happen although nothing reads the text again.
	volatile char *p = psz;
	for (size_t i = 0; i < n; ++i)
		p[i] = 'x';
}
} // namespace

ECastviewParseResult ParseCastviewOptions(int argc, char **argv, CStreamClient &client, CastviewOptions_t *pOptions)
{
	const char *pszProgram = argc > 0 && argv[0] ? argv[0] : "castview";
	CCastviewConfig &config = client.AccessCastviewConfig();
	CCastviewCaps &caps = client.AccessCastviewCaps();

	for (int i = 1; i < argc; ++i)
	{
		const char *pszArg = argv[i];
		// A value option needs a following argument; without one it is no option here.
		const char *pszValue = i + 1 < argc ? argv[i + 1] : nullptr;
		// Matches the name only if a value follows, and then steps over that value: with
		// "--bitrate 5000" at index 3, i becomes 4 and the loop goes on at 5. A value option that
		// comes last matches nothing, falls through to the '-' test and ends in the usage line.
		// pszValue was read before the step, so it still points at the value.
		auto BValueOption = [&](const char *pszName) {
			if (pszValue && !strcmp(pszArg, pszName))
			{
				++i;
				return true;
			}
			return false;
		};

		if (BValueOption("--server"))
		{
			if (!pOptions->m_adrServer.SetFromString(pszValue))
			{
				Error("Couldn't parse IP address '%s'\n", pszValue);
				return k_ECastviewParseBadAddress;
			}
			// An address given without a port gets 27031.
			if (pOptions->m_adrServer.GetPort() == 0)
				pOptions->m_adrServer.SetPort(k_unCastviewDefaultPort);
		}
		else if (BValueOption("--settings"))
			client.SetSettingsFile(pszValue);
		else if (!strcmp(pszArg, "--fullscreen"))
			pOptions->m_bFullscreen = true;
		else if (!strcmp(pszArg, "--windowed"))
			pOptions->m_bFullscreen = false;
		else if (!strcmp(pszArg, "--vsync"))
			pOptions->m_bVSync = true;
		else if (!strcmp(pszArg, "--novsync"))
			pOptions->m_bVSync = false;
		else if (BValueOption("--scale"))
			client.SetDisplayScale(float(atof(pszValue)));
		else if (!strcmp(pszArg, "--hwaccel"))
			client.SetDecoderAcceleration(true);
		else if (!strcmp(pszArg, "--nohwaccel"))
			client.SetDecoderAcceleration(false);
		else if (BValueOption("--quality"))
			config.set_quality(EStreamQualityPreference(atoi(pszValue)));
		else if (BValueOption("--captureres"))
		{
			int nWidth = 0, nHeight = 0;
			// Both numbers must be read: "1280x720" gives 2, while "1280" gives 1 and is refused.
			if (sscanf(pszValue, "%dx%d", &nWidth, &nHeight) != 2)
			{
				PrintUsage(pszProgram);
				return k_ECastviewParseUsage;
			}
			config.set_maximum_resolution_x(nWidth);
			config.set_maximum_resolution_y(nHeight);
		}
		else if (BValueOption("--framerate"))
		{
			// The rate is stored as a fraction, so 60 becomes 60/1.
			config.set_maximum_framerate_numerator(atoi(pszValue));
			config.set_maximum_framerate_denominator(1);
		}
		else if (BValueOption("--bitrate"))
			config.set_maximum_bitrate_kbps(atoi(pszValue));
		else if (BValueOption("--burst"))
			caps.set_maximum_burst_bitrate_kbps(atoi(pszValue));
		else if (BValueOption("--hardwarebitratelimit"))
			caps.set_maximum_decode_bitrate_kbps(atoi(pszValue));
		else if (BValueOption("--mousescale"))
			pOptions->m_flMouseScale = float(atof(pszValue));
		else if (!strcmp(pszArg, "--debug"))
			client.SetPerformanceOverlay(true);
		else if (!strcmp(pszArg, "--noinput"))
			config.set_enable_input_streaming(false);
		else if (!strcmp(pszArg, "--enable-microphone"))
			pOptions->m_bMicrophone = true;
		else if (BValueOption("--gameid"))
		{
			// accepted and ignored
		}
		else if (pszArg[0] == '-')
		{
			PrintUsage(pszProgram);
			return k_ECastviewParseUsage;
		}
		else
		{
			// The token ends the parsing; nothing after it is looked at.
			pOptions->m_sToken.Set(pszArg);
			// Must follow the copy above, or the copy would hold only x characters.
			ScrubArgument(argv[i]);
			break;
		}
	}
	return k_ECastviewParseOK;
}

int DecodeAuthToken(const char *pszHex, CUtlBuffer &buf)
{
	int nHexLen = pszHex ? int(strlen(pszHex)) : 0;
	// Two digits make a byte: "a1b2c" has length 5 and gives 2 bytes. Null, empty or one-digit
	// text gives 0 and leaves the buffer cleared.
	int cubToken = nHexLen / 2;
	buf.Clear();
	if (cubToken <= 0)
		return 0;
	buf.EnsureCapacity(cubToken);
	D_hextobinary(pszHex, nHexLen, buf.Base(), cubToken);
	// The bytes were written straight into the buffer's memory, so the put position has to be
	// moved past them by hand.
	buf.SeekPut(CUtlBuffer::SEEK_HEAD, cubToken);
	return cubToken;
}

void WipeString(CUtlString &s)
{
	if (char *p = s.Access())
	{
		// Volatile keeps the compiler from dropping the zeroing as a dead store before the text is
		// replaced.
		volatile char *pv = p;
		for (size_t i = 0, n = strlen(p); i < n; ++i)
			pv[i] = 0;
	}
	s.Set("");
}
