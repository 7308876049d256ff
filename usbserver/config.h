#pragma once
// Config_: the key=value store behind "config.ini". Keys compare without regard to case and
// the first record of a key wins; changes go to the end of the list and reach the file from
// the saver thread at most once per five seconds, and once more at Config_stopAndSave.
// Every operation holds the list's lock for its whole length; getters return heap copies.
#include <cstddef>

enum
{
	CONFIG_KEY_SIZE = 64,
	CONFIG_VALUE_SIZE = 4096,
	CONFIG_PATH_SIZE = 256,
};

// Edits a value buffer of CONFIG_VALUE_SIZE bytes in place.
typedef void (*ConfigEditFn)(char *value, void *arg);

bool Config_load(const char *path, bool verbose);
char *Config_getString(const char *key, const char *defaultValue, bool expand);
bool Config_getBool(const char *key, const char *defaultValue);
int Config_getInt(const char *key, const char *defaultValue);
// Config_getInt for a TCP port: -1 (logged) when the value is outside 0-65535.
int Config_getPort(const char *key, const char *defaultValue);
// False (with a log line) when the key or value would break the file's line syntax.
bool Config_set(const char *key, const char *value);
void Config_remove(const char *key);
bool Config_updateList(const char *key, ConfigEditFn edit, void *arg);
void Config_startSaveThread();
void Config_stopAndSave();

// The path chosen by Config_load.
const char *Config_getPath();
