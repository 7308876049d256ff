// The client configuration and its settings file: one serialized CCastviewConfig, nothing
// before or after it.
#include "foundation/dbg.h"
#include "streaming/client/streamclient.h"
#include "streaming/client/streamplayer.h"
#include "streaming/common/streamframe.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Far above what a serialized configuration takes.
constexpr long k_cubMaxSettingsFile = 64 * 1024;

// The known fields serialize to well under this; a save never writes more.
constexpr size_t k_cubMaxSavedSettings = 4096;

enum class ESettingsRead
{
	Missing,
	Unreadable,
	Read,
};

// Reads the whole settings file. *pcubFile is its length as seen (-1 when unknown). Only a
// regular file is read: a folder, a FIFO or a device node is no settings file, and opening
// without blocking keeps a FIFO without a writer from holding up the program. A large
// file is no settings file either.
ESettingsRead ReadSettingsFile(const char *pszPath, std::string *pBytes, long *pcubFile)
{
	*pcubFile = -1;
	pBytes->clear();
	const int fd = open(pszPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return ESettingsRead::Missing;
	struct stat st = {};
	bool bRead = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
	if (bRead)
	{
		*pcubFile = long(st.st_size);
		bRead = *pcubFile <= k_cubMaxSettingsFile;
	}
	if (bRead)
	{
		pBytes->assign(size_t(*pcubFile), '\0');
		size_t cubDone = 0;
		while (bRead && cubDone < pBytes->size())
		{
			const ssize_t cub = read(fd, pBytes->data() + cubDone, pBytes->size() - cubDone);
			if (cub < 0 && errno == EINTR)
				continue;
			bRead = cub > 0;
			cubDone += bRead ? size_t(cub) : 0;
		}
	}
	close(fd);
	return bRead ? ESettingsRead::Read : ESettingsRead::Unreadable;
}

// True when something other than a regular file stands at the path.
bool BNotARegularFile(const char *pszPath)
{
	struct stat st = {};
	return stat(pszPath, &st) == 0 && !S_ISREG(st.st_mode);
}

// True when the file at the path holds exactly these bytes.
bool BFileHolds(const char *pszPath, const std::string &bytes)
{
	std::string current;
	long cubFile;
	return ReadSettingsFile(pszPath, &current, &cubFile) == ESettingsRead::Read && current == bytes;
}
} // namespace

void CStreamClient::SetSettingsFile(const char *pszPath)
{
	m_sSettingsFile.Set(pszPath ? pszPath : "");
	LoadCastviewConfig();
}

void CStreamClient::LoadCastviewConfig()
{
	if (m_sSettingsFile.IsEmpty())
		return;
	const char *pszPath = m_sSettingsFile.String();
	std::string bytes;
	long cubFile;
	const ESettingsRead eRead = ReadSettingsFile(pszPath, &bytes, &cubFile);
	if (eRead == ESettingsRead::Missing)
		return;
	if (eRead != ESettingsRead::Read || bytes.empty())
	{
		Warning("Couldn't read %ld bytes from %s\n", cubFile < 0 ? 0L : cubFile, pszPath);
		return;
	}
	// Parsed apart, so that a damaged file leaves the configuration as it was.
	CCastviewConfig config;
	if (!config.ParseFromString(bytes))
	{
		Warning("Couldn't parse settings from %s\n", pszPath);
		return;
	}
	m_CastviewConfig = config;
}

void CStreamClient::SaveCastviewConfig()
{
	if (m_sSettingsFile.IsEmpty())
		return;
	const char *pszPath = m_sSettingsFile.String();
	// Only the fields this client knows are stored: the host's configuration may carry
	// anything else, of any size.
	CCastviewConfig known(m_CastviewConfig);
	known.DiscardUnknownFields();
	const std::string bytes = known.SerializePartialAsString();
	if (bytes.size() > k_cubMaxSavedSettings)
	{
		Warning("Settings of %zu bytes are too large for %s, not saved\n", bytes.size(), pszPath);
		return;
	}
	// A folder, FIFO or device node named as settings file is left in place.
	if (BNotARegularFile(pszPath))
	{
		Warning("Couldn't open settings file %s\n", pszPath);
		return;
	}
	// The host may send the same configuration again and again; the flash is spared.
	if (BFileHolds(pszPath, bytes))
		return;
	// Written beside the file and renamed over it: power can go at any moment on the box,
	// and a rewrite in place would leave a truncated file behind.
	const std::string sTemp = std::string(pszPath) + ".tmp";
	FILE *pFile = fopen(sTemp.c_str(), "wbe");
	if (!pFile)
	{
		Warning("Couldn't open settings file %s\n", pszPath);
		return;
	}
	bool bWritten = !bytes.empty() && fwrite(bytes.data(), bytes.size(), 1, pFile) == 1;
	bool bSynced = fflush(pFile) == 0 && fsync(fileno(pFile)) == 0;
	bSynced = fclose(pFile) == 0 && bSynced;
	if (!bWritten)
		Warning("Couldn't write to settings file %s\n", pszPath);
	// An empty configuration is an empty file: it still replaces the old one.
	if (!bSynced || (!bWritten && !bytes.empty()) || rename(sTemp.c_str(), pszPath) != 0)
	{
		if (bWritten)
			Warning("Couldn't write to settings file %s\n", pszPath);
		unlink(sTemp.c_str());
	}
}

bool CStreamClient::OnSetCastviewConfig(CStreamFrame &frame)
{
	CSetCastviewConfig msg;
	if (!frame.Get(msg))
		return true;
	m_CastviewConfig = msg.config();
	if (m_pPlayer)
		m_pPlayer->SetCastviewConfig(m_CastviewConfig);
	SaveCastviewConfig();
	return true;
}
