// Guard for tests whose code starts a program through QProcess.
//
// Under qemu user emulation (7.x) Qt 5.15's QProcess cannot start anything: waitid(P_PIDFD)
// answers, so Qt takes the pidfd path, but the emulator refuses clone(CLONE_PIDFD); the
// failed start leaves a pid of -1, and the kill that follows reaches every process of the
// user. The emulated test run sets PONTIS_EMULATED (the cross toolchain's emulator command),
// and such tests skip there.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#define PONTIS_SKIP_WHERE_QPROCESS_CANNOT_START()                                                              \
	do                                                                                                         \
	{                                                                                                          \
		if (const char *pszEmulator = std::getenv("PONTIS_EMULATED"))                                        \
			GTEST_SKIP() << "QProcess cannot start a program under " << pszEmulator                            \
						 << " (clone with CLONE_PIDFD is refused); see testing/qt/qprocessguard.h";             \
	} while (0)
