/*
 * Gives tests a temporary device file system, recording shell scripts and captured output. The
 * device root and the tool folder work through the PONTIS_ROOT and PATH environment variables, and
 * the capture by replacing a descriptor. Each object puts the previous state back in its
 * destructor, so overlapping objects of one kind must end in reverse order. The variables and
 * descriptors belong to the whole process.
 */
#include "testing/fakedevice.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

std::string MakeTempDir(const char *pszPrefix)
{
	std::string tmpl = std::string("/tmp/") + pszPrefix + "_XXXXXX";
	// mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
	if (!mkdtemp(tmpl.data()))
		return std::string();
	return tmpl;
}

static int RemoveEntry(const char *pszPath, const struct stat *, int, struct FTW *)
{
	return remove(pszPath);
}

bool RemoveTree(const std::string &path)
{
	if (path.empty())
		return false;
	// FTW_DEPTH visits a folder after its contents, so remove finds it empty; FTW_PHYS keeps the
	// walk from following symbolic links out of the tree.
	return nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

static bool BMakeDirs(const std::string &path)
{
	// Creates each prefix that ends before a slash or at the end: /a/b/c gives /a, /a/b and
	// /a/b/c. Starting at 1 skips the leading slash.
	for (size_t pos = 1; pos <= path.size(); ++pos)
	{
		if (pos == path.size() || path[pos] == '/')
		{
			const std::string part = path.substr(0, pos);
			if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
				return false;
		}
	}
	return true;
}

CFakeDeviceRoot::CFakeDeviceRoot()
{
	m_root = MakeTempDir("pontis_root");
	if (const char *psz = getenv("PONTIS_ROOT"))
	{
		m_bHadOldRoot = true;
		// Copied, since the setenv below may invalidate the pointer from getenv.
		m_oldRoot = psz;
	}
	setenv("PONTIS_ROOT", m_root.c_str(), 1);
}

CFakeDeviceRoot::~CFakeDeviceRoot()
{
	if (m_bHadOldRoot)
		setenv("PONTIS_ROOT", m_oldRoot.c_str(), 1);
	else
		unsetenv("PONTIS_ROOT");
	RemoveTree(m_root);
}

bool CFakeDeviceRoot::BWriteFile(const std::string &absolute, const std::string &content)
{
	const std::string path = PathOf(absolute);
	if (!BMakeDirs(path.substr(0, path.rfind('/'))))
		return false;
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << content;
	return bool(out);
}

bool CFakeDeviceRoot::BReadFile(const std::string &absolute, std::string *pContent) const
{
	std::ifstream in(PathOf(absolute), std::ios::binary);
	if (!in)
		return false;
	std::stringstream ss;
	ss << in.rdbuf();
	*pContent = ss.str();
	return true;
}

bool CFakeDeviceRoot::BMakeDir(const std::string &absolute)
{
	return BMakeDirs(PathOf(absolute));
}

bool CFakeDeviceRoot::BExists(const std::string &absolute) const
{
	struct stat st;
	// lstat does not follow links, so a dangling symbolic link counts as existing.
	return lstat(PathOf(absolute).c_str(), &st) == 0;
}

bool CFakeDeviceRoot::BRemove(const std::string &absolute)
{
	return RemoveTree(PathOf(absolute));
}

bool CFakeDeviceRoot::BAddUsbDevice(const std::string &name, const std::map<std::string, std::string> &attributes)
{
	const std::string folder = "/sys/bus/usb/devices/" + name;
	if (!BMakeDir(folder))
		return false;
	for (const auto &[attribute, value] : attributes)
	{
		if (!BWriteFile(folder + "/" + attribute, value + "\n"))
			return false;
	}
	return true;
}

CFakeToolDir::CFakeToolDir()
{
	m_dir = MakeTempDir("pontis_tools");
	const char *pszPath = getenv("PATH");
	m_oldPath = pszPath ? pszPath : "/usr/bin:/bin";
	setenv("PATH", (m_dir + ":" + m_oldPath).c_str(), 1);
}

CFakeToolDir::~CFakeToolDir()
{
	setenv("PATH", m_oldPath.c_str(), 1);
	RemoveTree(m_dir);
}

bool CFakeToolDir::BAddRecordingTool(const std::string &name, int nExitCode, const std::string &output)
{
	const std::string path = m_dir + "/" + name;
	if (!output.empty())
	{
		// The output goes to its own file, so the script needs no shell quoting of its content.
		std::ofstream out(path + ".out", std::ios::trunc | std::ios::binary);
		out << output;
		if (!out)
			return false;
	}
	{
		std::ofstream out(path, std::ios::trunc);
		out << "#!/bin/sh\n"
			<< "echo \"$*\" >> '" << path << ".calls'\n";
		if (!output.empty())
			out << "cat '" << path << ".out'\n";
		out << "exit " << nExitCode << "\n";
		if (!out)
			return false;
	}
	return chmod(path.c_str(), 0755) == 0;
}

std::vector<std::string> CFakeToolDir::Calls(const std::string &name) const
{
	std::vector<std::string> calls;
	std::ifstream in(m_dir + "/" + name + ".calls");
	for (std::string line; std::getline(in, line);)
		calls.push_back(line);
	return calls;
}

CStdoutCapture::CStdoutCapture(int nFd) : m_fd(nFd)
{
	// Text buffered so far must reach the old target, not the capture.
	fflush(stdout);
	fflush(stderr);
	const std::string dir = MakeTempDir("pontis_stdout");
	const std::string path = dir + "/out";
	m_fdFile = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	// The open file lives on without its name.
	unlink(path.c_str());
	rmdir(dir.c_str());
	// Keeps the old target on a descriptor of 3 or higher that child processes do not inherit
	// across exec.
	m_fdSaved = fcntl(m_fd, F_DUPFD_CLOEXEC, 3);
	if (m_fdFile >= 0)
		dup2(m_fdFile, m_fd);
}

CStdoutCapture::~CStdoutCapture()
{
	// Flushed while the descriptor still points at the capture, so late text does not spill into
	// the restored output.
	fflush(stdout);
	fflush(stderr);
	if (m_fdSaved >= 0)
	{
		dup2(m_fdSaved, m_fd);
		close(m_fdSaved);
	}
	if (m_fdFile >= 0)
		close(m_fdFile);
}

std::string CStdoutCapture::Text()
{
	fflush(stdout);
	fflush(stderr);
	std::string text;
	if (m_fdFile < 0)
		return text;
	char buf[4096];
	off_t off = 0;
	for (;;)
	{
		// pread leaves the file position alone; m_fd shares it, so moving it would misplace later
		// output.
		const ssize_t n = pread(m_fdFile, buf, sizeof(buf), off);
		if (n <= 0)
			break;
		text.append(buf, size_t(n));
		off += n;
	}
	return text;
}

int CStdoutCapture::Count(const std::string &text)
{
	const std::string all = Text();
	int n = 0;
	// Matches do not overlap: aa occurs twice in aaaa.
	for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + text.size()))
		++n;
	return n;
}
