/*
 * Gives each test its own files and a view of the log, with waiting helpers for work the server
 * does on other threads. TempDir makes the folder, ScopedRoot publishes its path through an
 * environment variable, and LogLines registers itself as the log hook. The waits poll until a
 * condition holds or time runs out. Declare the folder before the root that uses it, so that it is
 * destroyed last.
 */
#pragma once
// Helpers for the server's in-process tests: a temp folder, the test root, and a capture
// of the server's log lines.
#include "usbserver/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace kmusbtest
{
class TempDir
{
public:
	TempDir()
	{
		// mkdtemp replaces the X characters in place, so this must be a writable array.
		char pattern[] = "/tmp/kmusbd-test-XXXXXX";
		const char *made = mkdtemp(pattern);
		EXPECT_NE(made, nullptr);
		m_path = made ? made : "";
	}
	~TempDir()
	{
		// The path is empty when mkdtemp failed, and then there is nothing to remove.
		if (!m_path.empty())
		{
			std::string command = "rm -rf '" + m_path + "'";
			if (system(command.c_str()) != 0)
			{
			}
		}
	}
	const std::string &Path() const { return m_path; }
	std::string File(const std::string &name) const { return m_path + "/" + name; }

	// Writes a file below the folder, making its parent folders.
	void Write(const std::string &relative, const std::string &content) const
	{
		std::string full = File(relative);
		// The search starts past the folder's own slash, so a/b/c makes a and then a/b. Errors
		// from mkdir are ignored, since a parent may already exist.
		for (size_t slash = full.find('/', m_path.size() + 1); slash != std::string::npos;
			 slash = full.find('/', slash + 1))
			mkdir(full.substr(0, slash).c_str(), 0755);
		std::ofstream out(full, std::ios::binary | std::ios::trunc);
		out << content;
	}

private:
	std::string m_path;
};

inline std::string ReadFile(const std::string &path)
{
	// A missing file reads as an empty string.
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

// Points the server's fixed system paths at a folder while it lives.
class ScopedRoot
{
public:
	// The environment belongs to the whole process, so only one root can be in force, and the
	// destructor unsets the variable without restoring an earlier value.
	explicit ScopedRoot(const std::string &root) { setenv("PONTIS_ROOT", root.c_str(), 1); }
	~ScopedRoot() { unsetenv("PONTIS_ROOT"); }
};

// Collects the server's log lines while it lives.
class LogLines
{
public:
	// The hook holds this object's address, so the object must stay in place until the destructor
	// clears the hook.
	LogLines() { Log_setTestHook(&LogLines::Hook, this); }
	~LogLines() { Log_setTestHook(nullptr, nullptr); }

	bool Contains(const std::string &text) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		for (const auto &line : m_lines)
		{
			if (line.second.find(text) != std::string::npos)
				return true;
		}
		return false;
	}
	// Gives the level of the first matching line, or -1 if there is none.
	int LevelOf(const std::string &text) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		for (const auto &line : m_lines)
		{
			if (line.second.find(text) != std::string::npos)
				return line.first;
		}
		return -1;
	}
	// Waits generously for a line; the wait ends as soon as it appears.
	bool WaitFor(const std::string &text, int seconds = 30) const
	{
		auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
		while (std::chrono::steady_clock::now() < until)
		{
			if (Contains(text))
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		// A last look catches a line that arrived during the final sleep.
		return Contains(text);
	}
	// Counts matching lines, so a line holding the text twice counts once.
	size_t CountOf(const std::string &text) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		size_t count = 0;
		for (const auto &line : m_lines)
			count += line.second.find(text) != std::string::npos;
		return count;
	}
	std::string Dump() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		std::string text;
		for (const auto &line : m_lines)
			text += std::to_string(line.first) + " " + line.second + "\n";
		return text;
	}
	size_t Count() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_lines.size();
	}

private:
	static void Hook(int level, const char *message, void *arg)
	{
		// Runs on whichever thread logs, which is why the readers lock too.
		auto *self = static_cast<LogLines *>(arg);
		std::lock_guard<std::mutex> lock(self->m_mutex);
		self->m_lines.emplace_back(level, message);
	}
	mutable std::mutex m_mutex;
	std::vector<std::pair<int, std::string>> m_lines;
};

// Waits generously for a condition.
inline bool WaitUntil(const std::function<bool()> &condition, int seconds = 30)
{
	// The condition runs on the calling thread, and at least once even when seconds is 0.
	auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	while (std::chrono::steady_clock::now() < until)
	{
		if (condition())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return condition();
}
} // namespace kmusbtest
