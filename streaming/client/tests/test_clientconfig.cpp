// The client configuration and its settings file, in temp folders.
#include "streaming/client/tests/sessiontest.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
// A new folder for one test, removed with its contents at the end of the scope. Files lets a test
// check that a save left nothing beside the settings file.
class CTempDir
{
public:
	CTempDir()
	{
		char rgch[] = "/tmp/pontis-settings-XXXXXX";
		const char *psz = mkdtemp(rgch);
		m_sPath = psz ? psz : "";
	}
	~CTempDir()
	{
		for (const std::string &s : Files())
		{
			// unlink does not remove a folder, so a refused entry is tried with rmdir. That covers
			// the empty folders which tests put at the settings or temp path; nested contents are
			// not handled.
			if (unlink((m_sPath + "/" + s).c_str()) != 0)
				rmdir((m_sPath + "/" + s).c_str());
		}
		rmdir(m_sPath.c_str());
	}
	std::string Path(const char *pszName) const { return m_sPath + "/" + pszName; }
	// The order is whatever readdir gives, so tests compare with lists of one name or none. The
	// names are collected before the destructor deletes, so no folder is read while it changes.
	std::vector<std::string> Files() const
	{
		std::vector<std::string> out;
		if (DIR *pDir = opendir(m_sPath.c_str()))
		{
			while (dirent *pEntry = readdir(pDir))
			{
				const std::string s = pEntry->d_name;
				if (s != "." && s != "..")
					out.push_back(s);
			}
			closedir(pDir);
		}
		return out;
	}

private:
	std::string m_sPath;
};

// A missing file reads as an empty string, just like an empty one. Where the difference matters,
// check Files as well.
std::string ReadFile(const std::string &sPath)
{
	std::ifstream in(sPath, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// The stream closes on return, so the bytes are in the file before a client opens it.
void WriteFile(const std::string &sPath, const std::string &bytes)
{
	std::ofstream out(sPath, std::ios::binary | std::ios::trunc);
	out << bytes;
}

// The partial form does not insist on required fields, so a sparsely filled message can be
// compared too.
std::string Serialized(const CCastviewConfig &config) { return config.SerializePartialAsString(); }
} // namespace

using CClientConfigTest = CSessionTest;

TEST_F(CClientConfigTest, LoadTable)
{
	CCastviewConfig good;
	good.set_quality(k_EStreamQualityFast);
	good.set_maximum_bitrate_kbps(12000);

	// A good configuration padded past what any settings file holds.
	std::string huge = Serialized(good);
	// 64 * 1024 + 1 is 65537, the size that the "too large" row expects in its warning. The start
	// is a good configuration, so quality Fast would show that the size was ignored.
	huge.resize(64 * 1024 + 1, '\0');

	struct LoadCase_t
	{
		const char *m_pszName;
		bool m_bCreate;
		std::string m_Bytes;
		// The path is appended to this text before it is looked up. The folder row holds just the
		// end of the phrase, because the size reported for a folder depends on the file system;
		// the start is checked separately.
		const char *m_pszWarning; // nullptr: no log line at all
		int m_nQuality;           // quality afterwards
		int m_nBitrate;
		bool m_bFolder = false;   // the path names a folder
	};
	const LoadCase_t cases[] = {
		{"missing", false, "", nullptr, k_EStreamQualityBeautiful, 5000},
		{"empty", true, "", "Couldn't read 0 bytes from ", k_EStreamQualityBeautiful, 5000},
		{"garbage", true, std::string("\x0f\xff\xff", 3), "Couldn't parse settings from ",
		 k_EStreamQualityBeautiful, 5000},
		{"good", true, Serialized(good), nullptr, k_EStreamQualityFast, 12000},
		{"too large", true, huge, "Couldn't read 65537 bytes from ", k_EStreamQualityBeautiful, 5000},
		{"folder", false, "", "bytes from ", k_EStreamQualityBeautiful, 5000, true},
	};
	for (const LoadCase_t &c : cases)
	{
		SCOPED_TRACE(c.m_pszName);
		CTempDir dir;
		const std::string sPath = dir.Path("settings.bin");
		if (c.m_bCreate)
			WriteFile(sPath, c.m_Bytes);
		if (c.m_bFolder)
		{
			ASSERT_EQ(mkdir(sPath.c_str(), 0700), 0);
		}
		CStreamClient client;
		// Set by the command line before --settings.
		client.AccessCastviewConfig().set_quality(k_EStreamQualityBeautiful);
		// These values differ from the 12000 and Fast of the good file, so the result tells
		// whether the file was applied or the earlier settings were kept.
		client.AccessCastviewConfig().set_maximum_bitrate_kbps(5000);
		m_Log.Clear();
		client.SetSettingsFile(sPath.c_str());
		EXPECT_EQ(int(client.AccessCastviewConfig().quality()), c.m_nQuality);
		EXPECT_EQ(client.AccessCastviewConfig().maximum_bitrate_kbps(), c.m_nBitrate);
		if (c.m_pszWarning)
		{
			EXPECT_EQ(m_Log.Count(std::string(c.m_pszWarning) + sPath), 1);
			if (c.m_bFolder)
			{
				EXPECT_EQ(m_Log.Count("Couldn't read "), 1);
			}
		}
		else
		{
			EXPECT_TRUE(m_Log.Lines().empty());
		}
		if (c.m_bCreate)
		{
			EXPECT_EQ(ReadFile(sPath), c.m_Bytes) << "loading never writes";
		}
	}
}

namespace
{
// Should a read of the FIFO wait for a writer, one comes after a long wait and the read
// goes on; BRescued then tells that it had to.
class CFifoRescue
{
public:
	// The wait returns true when Stop asks for the end and false after 20 seconds, which counts as
	// a rescue. The loop then goes on, so a second blocked read would be released as well.
	explicit CFifoRescue(const std::string &sPath)
		: m_sPath(sPath), m_Thread([this] {
			  std::unique_lock<std::mutex> lock(m_Mutex);
			  while (!m_bStop)
			  {
				  if (m_Cond.wait_for(lock, std::chrono::seconds(20), [this] { return m_bStop; }))
					  break;
				  m_bRescued = true;
				  // Opening a FIFO for writing with O_NONBLOCK fails at once when nobody reads, so
				  // this thread cannot hang itself. If a reader is waiting, the open lets it
				  // through and the close gives it end of file.
				  const int fd = open(m_sPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
				  if (fd >= 0)
					  close(fd);
			  }
		  })
	{
	}
	~CFifoRescue() { Stop(); }
	// Stopping first joins the thread, which makes it fine to read the flag without the lock. Ask
	// only after the calls under test, since no rescue comes afterwards.
	bool BRescued()
	{
		Stop();
		return m_bRescued;
	}

private:
	// Runs twice when BRescued was called before the destructor; joinable makes the second run
	// skip the join. The lock is released before the join, because the thread needs it to leave
	// its wait.
	void Stop()
	{
		{
			std::lock_guard<std::mutex> lock(m_Mutex);
			m_bStop = true;
		}
		m_Cond.notify_all();
		if (m_Thread.joinable())
			m_Thread.join();
	}

	std::string m_sPath;
	std::mutex m_Mutex;
	std::condition_variable m_Cond;
	bool m_bStop = false;
	bool m_bRescued = false;
	// Declared last on purpose: members are initialized in this order, and the thread uses the
	// path, mutex, condition and flags as soon as it starts.
	std::thread m_Thread;
};
} // namespace

TEST_F(CClientConfigTest, FifoAsSettingsFileIsWarnedAboutNotWaitedOn)
{
	CTempDir dir;
	const std::string sPath = dir.Path("settings.bin");
	ASSERT_EQ(mkfifo(sPath.c_str(), 0600), 0);
	// Must be running before the first access to the FIFO, or a blocked read would hang the test
	// for good.
	CFifoRescue rescue(sPath);

	CStreamClient client;
	client.AccessCastviewConfig().set_quality(k_EStreamQualityBeautiful);
	m_Log.Clear();
	client.SetSettingsFile(sPath.c_str());
	EXPECT_EQ(m_Log.Count("Couldn't read 0 bytes from " + sPath), 1);
	EXPECT_EQ(client.AccessCastviewConfig().quality(), k_EStreamQualityBeautiful);

	// A save neither waits on it nor puts a file in its place.
	client.AccessCastviewConfig().set_quality(k_EStreamQualityFast);
	m_Log.Clear();
	client.SaveCastviewConfig();
	EXPECT_EQ(m_Log.Count("Couldn't open settings file " + sPath), 1);
	struct stat st = {};
	ASSERT_EQ(stat(sPath.c_str(), &st), 0);
	EXPECT_TRUE(S_ISFIFO(st.st_mode));
	// One name in the folder also means that the refused save left no temp file.
	EXPECT_EQ(dir.Files(), std::vector<std::string>{"settings.bin"});
	EXPECT_FALSE(rescue.BRescued()) << "a read waited for a writer";
}

TEST_F(CClientConfigTest, HostConfigurationIsSavedAndReadBack)
{
	CTempDir dir;
	const std::string sPath = dir.Path("settings.bin");
	// Set before the file is named. The file does not exist yet, so this field stays until the
	// host's configuration arrives.
	m_pClient->AccessCastviewConfig().set_maximum_framerate_numerator(30);
	m_pClient->SetSettingsFile(sPath.c_str());
	ASSERT_TRUE(ConnectToStreaming());

	CSetCastviewConfig set;
	set.mutable_config()->set_quality(k_EStreamQualityFast);
	set.mutable_config()->set_enable_hardware_decoding(false);
	ASSERT_TRUE(m_pHost->SendControl(k_EStreamControlSetCastviewConfig, set));
	// The player call is the sign that the client has handled the message; the checks below depend
	// on it.
	ASSERT_TRUE(RunUntil([&] { return m_pPlayer->Count("SetCastviewConfig(") > 0; }));

	EXPECT_EQ(m_pPlayer->CallsStartingWith("SetCastviewConfig(")[0], "SetCastviewConfig(quality=1, hwdecode=0, overlay=0)");
	// The host's configuration replaces the whole one, the command line's field included.
	EXPECT_FALSE(m_pClient->AccessCastviewConfig().has_maximum_framerate_numerator());
	EXPECT_EQ(ReadFile(sPath), Serialized(set.config()));
	EXPECT_EQ(dir.Files(), std::vector<std::string>{"settings.bin"});

	// A second client with no host takes its configuration from the file alone, which proves the
	// saved bytes can be loaded.
	CStreamClient reader;
	reader.SetSettingsFile(sPath.c_str());
	EXPECT_EQ(Serialized(reader.AccessCastviewConfig()), Serialized(set.config()));
	EXPECT_EQ(reader.AccessCastviewConfig().quality(), k_EStreamQualityFast);
}

// The host's configuration may carry fields this client does not know, of any size: the
// file gets the known ones only, and a configuration the file already holds is not written
// again.
TEST_F(CClientConfigTest, HostConfigurationIsSavedWithKnownFieldsOnlyAndOnlyWhenChanged)
{
	CTempDir dir;
	const std::string sPath = dir.Path("settings.bin");
	m_pClient->SetSettingsFile(sPath.c_str());
	ASSERT_TRUE(ConnectToStreaming());

	// Sends the known fields plus one unknown field and waits for the player. Returns the known
	// part alone, which is what the file must hold.
	auto send = [&](int nQuality, size_t cubUnknown) {
		CCastviewConfig known;
		known.set_quality(EStreamQualityPreference(nQuality));
		known.set_maximum_resolution_x(1920);
		// Field 1000, length-delimited, cubUnknown bytes.
		std::string unknown = "\xC2\x3E";
		// Writes the length as a protobuf varint, seven bits a byte, lowest first, with the high
		// bit set while more follow. 262144 becomes 80 80 10 and 100 becomes 64. Zero still needs
		// one byte, so the loop tests after writing.
		for (size_t n = cubUnknown; ; n >>= 7)
		{
			unknown += char(n < 0x80 ? n : (n & 0x7F) | 0x80);
			if (n < 0x80)
				break;
		}
		unknown.append(cubUnknown, 'u');
		CSetCastviewConfig set;
		// Protobuf messages can be joined by joining their bytes. The parser keeps the field it
		// does not know and writes it out again when the message is sent.
		EXPECT_TRUE(set.mutable_config()->ParseFromString(Serialized(known) + unknown));
		const int nBefore = m_pPlayer->Count("SetCastviewConfig(");
		EXPECT_TRUE(m_pHost->SendControl(k_EStreamControlSetCastviewConfig, set));
		// Compared with the count before sending, since the calls of earlier sends are still
		// recorded.
		EXPECT_TRUE(RunUntil([&] { return m_pPlayer->Count("SetCastviewConfig(") > nBefore; }));
		return Serialized(known);
	};
	// A save writes a temp file and renames it over the old one, so a rewritten file has a new
	// inode even when its bytes are the same. 0 stands for no file.
	auto inode = [&] {
		struct stat st;
		return stat(sPath.c_str(), &st) == 0 ? uint64_t(st.st_ino) : uint64_t(0);
	};

	// 256 KiB of unknown bytes is more than a settings file may hold, as LoadTable shows. Saved
	// along, they would make the file unreadable at the next start.
	const std::string first = send(k_EStreamQualityFast, 256 * 1024);
	EXPECT_EQ(ReadFile(sPath), first);
	const uint64_t unInode = inode();
	ASSERT_NE(unInode, 0u);

	// The same known fields again (other unknown ones): the file stays as it is.
	EXPECT_EQ(send(k_EStreamQualityFast, 100), first);
	EXPECT_EQ(inode(), unInode) << "rewritten";

	const std::string second = send(k_EStreamQualityBeautiful, 0);
	EXPECT_EQ(ReadFile(sPath), second);
	EXPECT_NE(inode(), unInode);
	EXPECT_EQ(dir.Files(), std::vector<std::string>{"settings.bin"});
}

TEST_F(CClientConfigTest, WithoutSettingsFileNothingIsWritten)
{
	CTempDir dir;
	// A save to an empty or relative path would land in the working folder, so that is moved to
	// where Files can see it.
	ASSERT_EQ(chdir(dir.Path("").c_str()), 0);
	ASSERT_TRUE(ConnectToStreaming());
	CSetCastviewConfig set;
	set.mutable_config()->set_quality(k_EStreamQualityBeautiful);
	ASSERT_TRUE(m_pHost->SendControl(k_EStreamControlSetCastviewConfig, set));
	ASSERT_TRUE(RunUntil([&] { return m_pPlayer->Count("SetCastviewConfig(") > 0; }));
	EXPECT_EQ(m_pClient->AccessCastviewConfig().quality(), k_EStreamQualityBeautiful);
	m_pClient->SaveCastviewConfig();
	EXPECT_TRUE(dir.Files().empty());
	// The working folder belongs to the whole process; leave it before the destructor removes it,
	// or later tests would run in a deleted folder.
	ASSERT_EQ(chdir("/"), 0);
}

TEST_F(CClientConfigTest, HostConfigurationThatDoesNotParseChangesNothing)
{
	CTempDir dir;
	const std::string sPath = dir.Path("settings.bin");
	m_pClient->SetSettingsFile(sPath.c_str());
	m_pClient->AccessCastviewConfig().set_quality(k_EStreamQualityFast);
	ASSERT_TRUE(ConnectToStreaming());
	ASSERT_TRUE(m_pHost->SendControlBody(k_EStreamControlSetCastviewConfig, std::string("\x0f\xff", 2)));
	ASSERT_TRUE(RunUntil([&] { return m_Log.Count("Failed to parse") > 0; }));
	// The warning may come before other effects of the message, so a few more turns give a wrong
	// player call or save time to show.
	RunTurns(5);
	EXPECT_EQ(m_pClient->AccessCastviewConfig().quality(), k_EStreamQualityFast);
	EXPECT_EQ(m_pPlayer->Count("SetCastviewConfig("), 0);
	EXPECT_TRUE(dir.Files().empty());
}

TEST_F(CClientConfigTest, SaveNeverLeavesATruncatedFile)
{
	CTempDir dir;
	const std::string sPath = dir.Path("settings.bin");
	// The name that a save uses for its temp file. The test puts half a file there first, then a
	// folder.
	const std::string sTemp = sPath + ".tmp";
	CCastviewConfig old;
	old.set_quality(k_EStreamQualityBeautiful);
	old.set_maximum_resolution_x(1280);
	WriteFile(sPath, Serialized(old));
	// A save that was cut off before its rename: half a file beside the real one.
	WriteFile(sTemp, Serialized(old).substr(0, 3));

	CStreamClient client;
	client.SetSettingsFile(sPath.c_str());
	EXPECT_EQ(Serialized(client.AccessCastviewConfig()), Serialized(old)) << "the stale temp file is not read";

	client.AccessCastviewConfig().set_quality(k_EStreamQualityFast);
	client.SaveCastviewConfig();
	// The save wrote over the leftover and renamed it into place, so the content is complete and
	// the temp name is gone.
	EXPECT_EQ(ReadFile(sPath), Serialized(client.AccessCastviewConfig()));
	EXPECT_EQ(dir.Files(), std::vector<std::string>{"settings.bin"});

	// A temp path that cannot be written (a folder stands there) keeps the old file whole.
	ASSERT_EQ(mkdir(sTemp.c_str(), 0700), 0);
	m_Log.Clear();
	client.AccessCastviewConfig().set_quality(k_EStreamQualityBalanced);
	client.SaveCastviewConfig();
	EXPECT_EQ(m_Log.Count("Couldn't open settings file " + sPath), 1);
	CCastviewConfig reread;
	ASSERT_TRUE(reread.ParseFromString(ReadFile(sPath)));
	// Fast comes from the save before; the Balanced set in memory never reached the file.
	EXPECT_EQ(reread.quality(), k_EStreamQualityFast);
	rmdir(sTemp.c_str());
}

TEST_F(CClientConfigTest, EmptyConfigurationEmptiesTheFileWithTheWriteWarning)
{
	CTempDir dir;
	const std::string sPath = dir.Path("settings.bin");
	CCastviewConfig old;
	old.set_quality(k_EStreamQualityFast);
	WriteFile(sPath, Serialized(old));
	CStreamClient client;
	client.SetSettingsFile(sPath.c_str());
	// With no field set the message serializes to zero bytes, and a save of zero bytes logs the
	// write warning although the file is still replaced.
	client.AccessCastviewConfig().Clear();
	m_Log.Clear();
	client.SaveCastviewConfig();
	EXPECT_EQ(m_Log.Count("Couldn't write to settings file " + sPath), 1);
	EXPECT_EQ(ReadFile(sPath), "");
	// Needed beside the check above, because ReadFile also gives an empty string when the file is
	// missing.
	EXPECT_EQ(dir.Files(), std::vector<std::string>{"settings.bin"});
}

TEST_F(CClientConfigTest, SwitchesAndDefaults)
{
	CStreamClient client;
	const CCastviewConfig &config = client.AccessCastviewConfig();
	// Nothing has been set yet, so these are the defaults of the message. The -1 is the bitrate
	// that a settings file without that field brings back.
	EXPECT_EQ(config.quality(), k_EStreamQualityBalanced);
	EXPECT_EQ(config.maximum_bitrate_kbps(), -1);
	EXPECT_TRUE(config.enable_input_streaming());
	EXPECT_EQ(config.audio_channels(), 2);
	EXPECT_TRUE(client.GetDecoderAcceleration());
	client.SetDecoderAcceleration(false);
	client.SetPerformanceOverlay(true);
	EXPECT_FALSE(client.GetDecoderAcceleration());
	EXPECT_TRUE(client.GetPerformanceOverlay());
	client.AccessCastviewCaps().set_maximum_burst_bitrate_kbps(30000);
	EXPECT_EQ(client.AccessCastviewCaps().maximum_burst_bitrate_kbps(), 30000);
}
