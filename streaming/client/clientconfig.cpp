// The client configuration and its settings file: one serialized CCastviewConfig, nothing
// before or after it.
#include "foundation/dbg.h"
#include "streaming/client/streamclient.h"
#include "streaming/client/streamplayer.h"
#include "streaming/common/streamframe.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace
{
// Far above what a serialized configuration takes.
constexpr long k_cubMaxSettingsFile = 64 * 1024;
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
	FILE *pFile = fopen(pszPath, "rbe");
	if (!pFile)
		return;
	long cubFile = -1;
	if (fseek(pFile, 0, SEEK_END) == 0)
		cubFile = ftell(pFile);
	std::string bytes;
	// A folder seeks to a huge end and a large file is no settings file: neither is read.
	bool bRead = cubFile > 0 && cubFile <= k_cubMaxSettingsFile && fseek(pFile, 0, SEEK_SET) == 0;
	if (bRead)
	{
		bytes.resize(size_t(cubFile));
		bRead = fread(bytes.data(), size_t(cubFile), 1, pFile) == 1;
	}
	fclose(pFile);
	if (!bRead)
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
	// Written beside the file and renamed over it: power can go at any moment on the box,
	// and a rewrite in place would leave a truncated file behind.
	const std::string sTemp = std::string(pszPath) + ".tmp";
	FILE *pFile = fopen(sTemp.c_str(), "wbe");
	if (!pFile)
	{
		Warning("Couldn't open settings file %s\n", pszPath);
		return;
	}
	const std::string bytes = m_CastviewConfig.SerializePartialAsString();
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
