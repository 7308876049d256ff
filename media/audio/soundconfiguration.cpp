/*
 * Reads small text settings and turns a missing or malformed value into a usable default. The
 * one-value readers go through BReadSettingsLine and read the file again at each call, while the
 * microphone switch is kept in an atomic after its first read. The device preference list is
 * loaded whole and split into lines.
 */
#include "media/audio/soundconfiguration.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <memory>

#include "foundation/devicepath.h"
#include "media/audio/PNAudioLog.h"

namespace pnaudio {

namespace {

// Lets unique_ptr close the file on every return path; it is not called for a null pointer.
struct CFileCloser
{
	void operator()(FILE *pFile) const { fclose(pFile); }
};
using CFile = std::unique_ptr<FILE, CFileCloser>;

CFile OpenSettingsFile(const char *pszDevicePath)
{
	return CFile(fopen(DevicePath(pszDevicePath).c_str(), "re"));
}

// -1 until "enable_microphone.txt" was read.
std::atomic<int> s_nEnableMicrophone{ -1 };

} // namespace

bool BReadSettingsLine(const char *pszDevicePath, std::string &sLine)
{
	CFile pFile = OpenSettingsFile(pszDevicePath);
	if (!pFile)
		return false;
	char szLine[128];
	// Leaves sLine untouched when nothing could be read.
	if (!fgets(szLine, sizeof(szLine), pFile.get()))
		return false;
	sLine = szLine;
	return true;
}

int ReadSpeakerConfiguration()
{
	std::string sLine;
	int nSpeakers = 0;
	if (!BReadSettingsLine("/mnt/config/system/speaker_configuration.txt", sLine) ||
	    sscanf(sLine.c_str(), "%d", &nSpeakers) != 1)
		return 0;
	return nSpeakers;
}

int ReadVolume()
{
	std::string sLine;
	int nVolume = 100;
	if (!BReadSettingsLine("/mnt/config/system/volume.txt", sLine) || sscanf(sLine.c_str(), "%d", &nVolume) != 1)
		return 100;
	// Out-of-range numbers are clamped: 150 becomes 100 and -5 becomes 0. Text that is no number
	// has already given 100.
	if (nVolume > 100)
		return 100;
	if (nVolume < 0)
		return 0;
	return nVolume;
}

std::string ReadAudioDriver(const char *pszDevicePath)
{
	std::string sLine;
	if (!BReadSettingsLine(pszDevicePath, sLine))
		return "automatic";
	// Drops the line end, without which the comparison below would fail. A blank first line gives
	// an empty string, not "automatic".
	sLine.resize(sLine.find_first_of("\r\n") == std::string::npos ? sLine.size() : sLine.find_first_of("\r\n"));
	if (sLine == "pulseaudio")
		return "alsa";
	return sLine;
}

bool BIsMicrophoneEnabled()
{
	int nEnabled = s_nEnableMicrophone.load(std::memory_order_acquire);
	if (nEnabled < 0)
	{
		// Stays 0 when the file is missing, and that answer is kept too.
		nEnabled = 0;
		if (CFile pFile = OpenSettingsFile("/mnt/config/system/enable_microphone.txt"))
		{
			// A negative number must not be stored, since it would mean "not read yet".
			if (fscanf(pFile.get(), "%d", &nEnabled) != 1 || nEnabled < 0)
				nEnabled = 0;
		}
		s_nEnableMicrophone.store(nEnabled, std::memory_order_release);
	}
	return nEnabled > 0;
}

void ResetMicrophoneSetting()
{
	s_nEnableMicrophone.store(-1, std::memory_order_release);
}

void LoadSoundDevicePreferences(const char *pszDevicePath, std::vector<std::string> &list)
{
	std::string sPath = DevicePath(pszDevicePath);
	CFile pFile(fopen(sPath.c_str(), "re"));
	if (!pFile)
		return;
	// Happens only after the open succeeded, so a missing file keeps the old list.
	list.clear();
	long lSize = -1;
	if (fseek(pFile.get(), 0, SEEK_END) == 0)
		lSize = ftell(pFile.get());
	std::string sText;
	if (lSize > 0 && lSize < INT_MAX && fseek(pFile.get(), 0, SEEK_SET) == 0)
	{
		sText.resize((size_t)lSize);
		// A short read discards everything rather than keep a name that may be cut off.
		if (fread(sText.data(), 1, sText.size(), pFile.get()) != sText.size())
			sText.clear();
	}
	if (sText.empty())
	{
		Log(k_EPNAudioLogWarning, "Couldn't read %ld bytes from %s\n", lSize, sPath.c_str());
		return;
	}
	size_t nStart = 0;
	while (nStart < sText.size())
	{
		size_t nEnd = sText.find('\n', nStart);
		// The last line may lack a line end.
		if (nEnd == std::string::npos)
			nEnd = sText.size();
		std::string sName = sText.substr(nStart, nEnd - nStart);
		if (!sName.empty() && sName.back() == '\r')
			sName.pop_back();
		if (!sName.empty())
			list.push_back(sName);
		// Steps over the line end. "A\r\n\nB" gives "A", skips the empty line and gives "B"; the
		// start is then 6, past the size of 5, and the loop ends.
		nStart = nEnd + 1;
	}
}

} // namespace pnaudio
