#pragma once
// A helper program run by a test, spoken to line by line: the test writes commands to its
// standard input and reads its report lines from its standard output. Standard error is
// shared with the test. The child is ended (SIGTERM, then waited for) when the object goes.
#include <string>
#include <sys/types.h>
#include <vector>

class CPipedChild
{
public:
	CPipedChild() = default;
	~CPipedChild() { Stop(); }
	CPipedChild(const CPipedChild &) = delete;
	CPipedChild &operator=(const CPipedChild &) = delete;

	// argv[0] is the program path; the environment is the test's.
	bool BStart(const std::vector<std::string> &argv);
	bool BRunning() const { return m_pid > 0; }
	pid_t Pid() const { return m_pid; }

	bool BWriteLine(const std::string &line);
	// Next line without its newline; false when none came within the wait or the child
	// closed its output.
	bool BReadLine(std::string *pLine, int nTimeoutMS);
	// Reads lines until one equals the text (others are kept in Skipped()).
	bool BWaitForLine(const std::string &line, int nTimeoutMS);
	const std::vector<std::string> &Skipped() const { return m_vecSkipped; }

	// Sends the signal and reaps the child; returns its wait status, -1 when none ran.
	int Stop(int nSignal = 15);

private:
	pid_t m_pid = -1;
	int m_fdIn = -1;
	int m_fdOut = -1;
	std::string m_buffer;
	std::vector<std::string> m_vecSkipped;
};
