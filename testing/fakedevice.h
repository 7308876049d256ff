#pragma once
// Stand-ins for the device's file system and tools in tests.
//
// CFakeDeviceRoot: a mkdtemp folder that PONTIS_ROOT points at while the object lives, so
// fixed device paths ("/sys/...", "/mnt/config/system/...") land inside it.
// CFakeToolDir: a folder put first on PATH holding recording stand-ins of device tools and
// scripts; each call appends its arguments as one line to "<name>.calls".
// CStdoutCapture: collects what the process prints on standard output (or on another of its
// descriptors, such as standard error) while it lives.
#include <map>
#include <string>
#include <vector>

class CFakeDeviceRoot
{
public:
	CFakeDeviceRoot();
	~CFakeDeviceRoot();
	CFakeDeviceRoot(const CFakeDeviceRoot &) = delete;
	CFakeDeviceRoot &operator=(const CFakeDeviceRoot &) = delete;

	const std::string &Path() const { return m_root; }
	// The folder's copy of an absolute device path.
	std::string PathOf(const std::string &absolute) const { return m_root + absolute; }

	// Parent folders are made as needed.
	bool BWriteFile(const std::string &absolute, const std::string &content);
	bool BReadFile(const std::string &absolute, std::string *pContent) const;
	bool BMakeDir(const std::string &absolute);
	bool BExists(const std::string &absolute) const;
	// Removes a file or a whole folder.
	bool BRemove(const std::string &absolute);

	// A USB device folder "/sys/bus/usb/devices/<name>" with one file per attribute, each
	// value followed by a newline as sysfs writes it.
	bool BAddUsbDevice(const std::string &name, const std::map<std::string, std::string> &attributes);

private:
	std::string m_root;
	std::string m_oldRoot;
	bool m_bHadOldRoot = false;
};

class CFakeToolDir
{
public:
	CFakeToolDir();
	~CFakeToolDir();
	CFakeToolDir(const CFakeToolDir &) = delete;
	CFakeToolDir &operator=(const CFakeToolDir &) = delete;

	const std::string &Path() const { return m_dir; }
	// A script that records its arguments, prints the output and exits with the code.
	bool BAddRecordingTool(const std::string &name, int nExitCode = 0, const std::string &output = "");
	// Arguments of each call so far, in order.
	std::vector<std::string> Calls(const std::string &name) const;

private:
	std::string m_dir;
	std::string m_oldPath;
};

class CStdoutCapture
{
public:
	explicit CStdoutCapture(int nFd = 1);
	~CStdoutCapture();
	CStdoutCapture(const CStdoutCapture &) = delete;
	CStdoutCapture &operator=(const CStdoutCapture &) = delete;

	std::string Text();
	// Occurrences of the text in what was printed.
	int Count(const std::string &text);

private:
	int m_fd;
	int m_fdSaved = -1;
	int m_fdFile = -1;
};

// Makes a mkdtemp folder under /tmp from the prefix; empty on failure.
std::string MakeTempDir(const char *pszPrefix);
// Removes a folder and everything in it.
bool RemoveTree(const std::string &path);
