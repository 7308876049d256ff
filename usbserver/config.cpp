/*
 * Keeps the server's settings as key and value records in one shared list, backed by a config.ini
 * file. Config_load creates the list and fills it from the file; until then reads give defaults
 * and changes are refused or ignored. Changes go through the list's callbacks and set s_dirty, and
 * a background thread, or the final Config_stopAndSave, writes the whole list when that flag is
 * set. Config_stopAndSave also destroys the list, so it comes after the last use of the settings.
 */
#include "usbserver/config.h"

#include "usbserver/log.h"
#include "usbserver/synclist.h"
#include "usbserver/util.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <strings.h>
#include <thread>
#include <unistd.h>

namespace
{
// Both texts end in a zero byte within their fixed buffers. Values are copied as whole buffers, so
// records are allocated zeroed.
struct ConfigProperty
{
	char key[CONFIG_KEY_SIZE];
	char value[CONFIG_VALUE_SIZE];
};

// A variable whose value names itself would expand for ever.
constexpr int kMaxExpansionPasses = 16;

// Null before the first Config_load and again after Config_stopAndSave; the functions that use the
// list test for this.
SyncList *s_properties = nullptr;
char s_path[CONFIG_PATH_SIZE];
// Set by changes and cleared by the save that takes them on. Loading does not set it, so an
// unchanged configuration is not rewritten.
std::atomic<bool> s_dirty{false};

std::thread s_saver;
// Guards s_saverStop and the start of the thread, not the list.
std::mutex s_saverMutex;
std::condition_variable s_saverWake;
bool s_saverStop = false;

// Keys compare without regard to case, so "Port" and "port" are the same property.
bool matchKey(void *item, void *key)
{
	return strcasecmp(static_cast<ConfigProperty *>(item)->key, static_cast<const char *>(key)) == 0;
}

struct FindResult
{
	bool found;
	char value[CONFIG_VALUE_SIZE];
};

void copyValue(void *item, void *arg)
{
	auto *result = static_cast<FindResult *>(arg);
	result->found = true;
	memcpy(result->value, static_cast<ConfigProperty *>(item)->value, CONFIG_VALUE_SIZE);
}

bool validKey(const char *key)
{
	// A key must survive being written and read back: "a=b" with value "c" would be saved as
	// "a=b=c" and return as key "a" with value "b=c".
	return key && *key && strlen(key) < CONFIG_KEY_SIZE && !strpbrk(key, "=\r\n");
}

bool validValue(const char *value)
{
	// A line break would split the record in the file. An '=' is fine, as parsing splits at the
	// first one. The value must not be null.
	return strlen(value) < CONFIG_VALUE_SIZE && !strpbrk(value, "\r\n\t");
}

// Writes the whole list through a temporary file, so a crash mid-save keeps the old file.
struct SaveState
{
	FILE *file;
	bool failed;
};

void writeProperty(void *item, void *arg)
{
	auto *state = static_cast<SaveState *>(arg);
	auto *property = static_cast<ConfigProperty *>(item);
	if (fprintf(state->file, "%s=%s\n", property->key, property->value) < 0)
		state->failed = true;
}

bool saveIfDirtyCondition(void *arg)
{
	// Runs under the list's lock: decide and clear the flag in one step with the write.
	auto *state = static_cast<SaveState *>(arg);
	// Reads and clears the flag in one step, so a change made later sets it again and is picked up
	// by the next save.
	if (!s_dirty.exchange(false))
		return false;
	char tmpPath[CONFIG_PATH_SIZE + 8];
	// The temporary file is in the same folder as the real one, so the rename stays within one
	// file system and replaces the file in one step.
	snprintf(tmpPath, sizeof(tmpPath), "%s.tmp", s_path);
	int fd = open(tmpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	state->file = fd >= 0 ? fdopen(fd, "w") : nullptr;
	if (!state->file)
	{
		// Keeps the error number before close can change it.
		int error = errno;
		if (fd >= 0)
			close(fd);
		Log_print(KMUSB_LOG_ERR, "Error %d updating %s, %s", error, s_path, strerror(error));
		return false;
	}
	return true;
}

void finishSave(void *, void *arg)
{
	auto *state = static_cast<SaveState *>(arg);
	char tmpPath[CONFIG_PATH_SIZE + 8];
	snprintf(tmpPath, sizeof(tmpPath), "%s.tmp", s_path);
	// The order matters: fflush hands the text to the system, fsync brings it to the disk, and the
	// rename follows. A rename done first could leave an incomplete file under the real name after
	// a crash.
	if (fflush(state->file) != 0 || fsync(fileno(state->file)) != 0)
		state->failed = true;
	if (fclose(state->file) != 0)
		state->failed = true;
	state->file = nullptr;
	// Skipped after any earlier failure, so the existing file stays as it was and the temporary
	// one is deleted below.
	if (!state->failed && rename(tmpPath, s_path) != 0)
		state->failed = true;
	if (state->failed)
	{
		int error = errno;
		Log_print(KMUSB_LOG_ERR, "Error %d updating %s, %s", error, s_path, strerror(error));
		unlink(tmpPath);
	}
}

void save()
{
	if (!s_properties)
		return;
	SaveState state{nullptr, false};
	// The condition opens the file, writeProperty adds one line per record and finishSave closes
	// it. finishSave uses state.file unchecked, so it depends on the condition having returned
	// true.
	SyncList_forEachIf(s_properties, saveIfDirtyCondition, &state, nullptr, nullptr, writeProperty, &state,
		finishSave, &state);
}

void saverThread()
{
	std::unique_lock<std::mutex> lock(s_saverMutex);
	while (!s_saverStop)
	{
		// Batches every change of a five-second period into one write.
		if (s_saverWake.wait_for(lock, std::chrono::seconds(5), [] { return s_saverStop; }))
			break;
		// The mutex is released during the disk write so that Config_stopAndSave can set the stop
		// flag meanwhile; the loop tests the flag before it waits again.
		lock.unlock();
		save();
		lock.lock();
	}
}

// Fills s_path with the first that applies: the given path, config.ini beside the executable if it
// can be opened for writing, config.ini in HOME, or config.ini in the working directory.
void choosePath(const char *path)
{
	if (path)
	{
		Util_copyText(s_path, sizeof(s_path), path);
		return;
	}
	char exePath[1024];
	if (Util_readExePath(exePath, sizeof(exePath)) < 0)
	{
		int error = errno;
		Log_print(KMUSB_LOG_WARNING, "Warning, cannot lookup the exe path, %d (%s) (defaulting to HOME)", error,
			strerror(error));
	}
	else
	{
		char *slash = strrchr(exePath, '/');
		std::string candidate = "config.ini";
		if (slash)
		{
			*slash = 0;
			candidate = std::string(exePath) + "/config.ini";
		}
		// The open below tests for write access. It creates a missing file but does not truncate
		// an existing one, so settings survive the test.
		Util_copyText(s_path, sizeof(s_path), candidate.c_str());
		// A path that does not fit the buffer is not used cut short.
		int fd = candidate.size() < sizeof(s_path) ? open(s_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)
												   : -1;
		if (fd >= 0)
		{
			close(fd);
			return;
		}
	}
	const char *home = getenv("HOME");
	if (home)
	{
		std::string candidate = std::string(home) + "/config.ini";
		Util_copyText(s_path, sizeof(s_path), candidate.c_str());
	}
	else
	{
		Log_print(KMUSB_LOG_WARNING,
			"Warning, tried finding HOME directory but that also failed, config.ini will be loaded from pwd");
		Util_copyText(s_path, sizeof(s_path), "config.ini");
	}
}

// One line into line (its first size - 1 bytes; the rest of a longer line is dropped rather
// than read as a line of its own). A zero byte ends the line's text, not the line. False at
// the end of the file.
bool readLine(FILE *file, char *line, size_t size)
{
	// With size 4 the line "abcdef" is stored as "abc" and the rest is read and dropped. An empty
	// line still returns true, as does a last line without a line break.
	size_t length = 0;
	bool any = false;
	// An int, so that EOF stays distinct from the byte 0xFF.
	int c;
	while ((c = getc(file)) != EOF)
	{
		any = true;
		if (c == '\n')
			break;
		if (length + 1 < size)
			line[length++] = static_cast<char>(c);
	}
	line[length] = 0;
	return any;
}

// 0, or the error number of a failed read.
int Config_parseFile(FILE *file)
{
	char line[4163];
	while (readLine(file, line, sizeof(line)))
	{
		// Comment lines and lines without '=' get no record, so the next save writes the file
		// without them.
		if (line[0] == '#')
			continue;
		char *equals = strchr(line, '=');
		if (!equals)
			continue;
		*equals = 0;
		auto *property = static_cast<ConfigProperty *>(calloc(1, sizeof(ConfigProperty)));
		Util_copyText(property->key, sizeof(property->key), line);
		Util_cutAtLineEnd(equals + 1);
		Util_copyText(property->value, sizeof(property->value), equals + 1);
		// The list owns the record from here. Nothing looks for an earlier record with the same
		// key.
		SyncList_append(s_properties, property);
	}
	return ferror(file) ? (errno ? errno : EIO) : 0;
}

// Replaces every "${name}" reference; a variable that is not set reads as empty.
char *expand(char *text, const char *key)
{
	// Takes over text, which must come from malloc, and returns either it or a new string for the
	// caller to free.
	for (int pass = 0;; ++pass)
	{
		// Each pass searches from the start, so references inside an inserted value are expanded
		// too.
		char *start = strstr(text, "${");
		if (!start)
			return text;
		char *end = strchr(start + 2, '}');
		if (!end)
			return text;
		// With X set to "${X}" each pass gives the same text again; after 16 replacements it is
		// returned as it stands.
		if (pass == kMaxExpansionPasses)
		{
			Log_print(KMUSB_LOG_WARNING, "Warning, expansion of property '%s' stopped after %d passes", key,
				kMaxExpansionPasses);
			return text;
		}
		char name[64];
		// Leaves out the "${" in front: for "${HOME}" end - start is 6, which gives a length of 4.
		size_t nameLength = static_cast<size_t>(end - start - 2);
		if (nameLength >= sizeof(name))
			nameLength = sizeof(name) - 1;
		memcpy(name, start + 2, nameLength);
		name[nameLength] = 0;
		const char *value = getenv(name);
		if (!value)
		{
			Log_print(KMUSB_LOG_WARNING, "Did not find environment variable '%s' for property '%s'", name, key);
			value = "";
		}
		std::string pattern = std::string("${") + name + "}";
		char *replaced = Util_replaceAll(text, pattern.c_str(), value);
		free(text);
		text = replaced;
	}
}

struct UpdateArgs
{
	const char *key;
	bool found;
	char oldValue[CONFIG_VALUE_SIZE];
};

void freeProperty(void *item, void *)
{
	free(item);
}

void markDirty(void *, void *)
{
	s_dirty = true;
}
} // namespace

bool Config_load(const char *path, bool verbose)
{
	// A further load keeps the existing list and appends to it.
	if (!s_properties)
		s_properties = SyncList_create();
	// Refuses a long path instead of cutting it, since a cut path could name another file.
	if (path && strlen(path) >= sizeof(s_path))
	{
		Log_print(KMUSB_LOG_ERR, "Error, configuration path is longer than %zu characters", sizeof(s_path) - 1);
		return false;
	}
	choosePath(path);
	FILE *file = fopen(s_path, "re");
	if (!file)
	{
		int error = errno;
		// A missing file is no error: the list stays as it is, and the file appears with the first
		// save after a change.
		if (error == ENOENT)
		{
			if (verbose)
				Log_print(KMUSB_LOG_INFO, "Creating default configuration %s", s_path);
			return true;
		}
		Log_print(KMUSB_LOG_ERR, "Error %d loading config file %s, (%s)", error, s_path, strerror(error));
		return false;
	}
	if (verbose)
		Log_print(KMUSB_LOG_INFO, "Using configuration %s", s_path);
	// A folder opens but does not read: it fails as any unreadable file.
	errno = 0;
	int error = Config_parseFile(file);
	fclose(file);
	if (error)
	{
		Log_print(KMUSB_LOG_ERR, "Error %d loading config file %s, (%s)", error, s_path, strerror(error));
		return false;
	}
	return true;
}

const char *Config_getPath()
{
	return s_path;
}

// Returns a string the caller must free, or null when key is null or there is neither a record nor
// a default.
char *Config_getString(const char *key, const char *defaultValue, bool expandFlag)
{
	if (!key)
		return nullptr;
	char *text = nullptr;
	if (s_properties)
	{
		auto *result = static_cast<FindResult *>(calloc(1, sizeof(FindResult)));
		// Copies the value out during the list call, so no pointer into a record is kept that a
		// later change could free.
		SyncList_forEach(s_properties, matchKey, copyValue, const_cast<char *>(key), result, 1);
		if (result->found)
			text = strdup(result->value);
		free(result);
	}
	// The default replaces a missing record, not an empty value. With expandFlag, references in
	// the default are expanded as well.
	if (!text)
	{
		if (!defaultValue)
			return nullptr;
		text = strdup(defaultValue);
	}
	if (expandFlag)
		text = expand(text, key);
	return text;
}

bool Config_getBool(const char *key, const char *defaultValue)
{
	char *text = Config_getString(key, defaultValue, true);
	// Exactly "1" is true; "true", "01" and an empty text are false.
	bool result = text && strcmp(text, "1") == 0;
	free(text);
	return result;
}

int Config_getInt(const char *key, const char *defaultValue)
{
	char *text = Config_getString(key, defaultValue, true);
	if (!text)
	{
		Log_print(KMUSB_LOG_ERR, "Error, invalid value for property \"%s\"", key);
		return 0;
	}
	char *end = nullptr;
	errno = 0;
	// Leading blanks and trailing text are accepted, so "12abc" gives 12. Numbers beyond the range
	// of int are clamped: 3000000000 gives 2147483647.
	long value = strtol(text, &end, 10);
	int result = 0;
	if (end == text)
		Log_print(KMUSB_LOG_ERR, "Error, property \"%s\" is not a number \"%s\"", key, text);
	else if (value > 2147483647L)
		result = 2147483647;
	else if (value < -2147483647L - 1)
		result = -2147483647 - 1;
	else
		result = static_cast<int>(value);
	free(text);
	return result;
}

int Config_getPort(const char *key, const char *defaultValue)
{
	int port = Config_getInt(key, defaultValue);
	// 0 passes as a port; -1 marks a number out of range.
	if (port < 0 || port > 65535)
	{
		Log_print(KMUSB_LOG_ERR, "Error, invalid value for property \"%s\"", key);
		return -1;
	}
	return port;
}

bool Config_set(const char *key, const char *value)
{
	if (!value)
		value = "";
	if (!validKey(key) || !validValue(value))
	{
		Log_print(KMUSB_LOG_ERR, "Error, refused setting property \"%.63s\": key or value cannot be stored",
			key ? key : "");
		return false;
	}
	if (!s_properties)
		return false;
	auto *property = static_cast<ConfigProperty *>(calloc(1, sizeof(ConfigProperty)));
	Util_copyText(property->key, sizeof(property->key), key);
	Util_copyText(property->value, sizeof(property->value), value);
	// The list takes the new record; freeProperty disposes of the old one and markDirty requests a
	// save.
	SyncList_replace(s_properties, matchKey, freeProperty, markDirty, const_cast<char *>(key), nullptr, nullptr,
		property);
	return true;
}

namespace
{
struct RemoveArgs
{
	const char *key;
	bool removed;
};

bool matchRemove(void *item, void *arg)
{
	auto *args = static_cast<RemoveArgs *>(arg);
	if (strcasecmp(static_cast<ConfigProperty *>(item)->key, args->key) != 0)
		return false;
	// Noted while matching, so that removing an unknown key does not cause a write.
	args->removed = true;
	return true;
}
} // namespace

void Config_remove(const char *key)
{
	if (!key || !s_properties)
		return;
	RemoveArgs args{key, false};
	SyncList_removeIf(s_properties, matchRemove, freeProperty, &args, nullptr);
	if (args.removed)
		s_dirty = true;
}

namespace
{
struct EditArgs
{
	ConfigEditFn edit;
	void *arg;
	const char *key;
	bool refused;
};

bool matchUpdate(void *item, void *key)
{
	return strcasecmp(static_cast<ConfigProperty *>(item)->key, static_cast<UpdateArgs *>(key)->key) == 0;
}

// Stands in the place of freeProperty for an update, so it must free the record as well as save
// its value.
void carryValue(void *item, void *arg)
{
	// The last removed record supplies the value the edit starts from.
	auto *property = static_cast<ConfigProperty *>(item);
	auto *args = static_cast<UpdateArgs *>(arg);
	memcpy(args->oldValue, property->value, CONFIG_VALUE_SIZE);
	args->found = true;
	free(property);
}

void runEdit(void *item, void *arg)
{
	auto *property = static_cast<ConfigProperty *>(item);
	auto *args = static_cast<EditArgs *>(arg);
	char before[CONFIG_VALUE_SIZE];
	memcpy(before, property->value, CONFIG_VALUE_SIZE);
	args->edit(property->value, args->arg);
	// Ends the text whatever the edit left there, because validValue measures it with strlen.
	property->value[CONFIG_VALUE_SIZE - 1] = 0;
	if (!validValue(property->value))
	{
		// A value that could not be stored gives way to the one from before the edit, and
		// Config_updateList then returns false.
		memcpy(property->value, before, CONFIG_VALUE_SIZE);
		args->refused = true;
	}
	s_dirty = true;
}
} // namespace

bool Config_updateList(const char *key, ConfigEditFn edit, void *arg)
{
	if (!validKey(key) || !edit || !s_properties)
		return false;
	// Zeroed, so a key without a record starts its edit from an empty text.
	auto *update = static_cast<UpdateArgs *>(calloc(1, sizeof(UpdateArgs)));
	update->key = key;
	auto *property = static_cast<ConfigProperty *>(calloc(1, sizeof(ConfigProperty)));
	Util_copyText(property->key, sizeof(property->key), key);
	EditArgs editArgs{edit, arg, key, false};
	// The old value must be in the new record before the edit runs: carry it in the free step.
	struct Both
	{
		UpdateArgs *update;
		ConfigProperty *property;
		EditArgs *edit;
	} both{update, property, &editArgs};
	// Matching reads update, the free step fills the new record through both, and runEdit then
	// changes it in place: from "a", an edit that adds ",b" stores "a,b".
	SyncList_replace(
		s_properties, matchUpdate,
		[](void *item, void *a) {
			auto *b = static_cast<Both *>(a);
			carryValue(item, b->update);
			memcpy(b->property->value, b->update->oldValue, CONFIG_VALUE_SIZE);
		},
		runEdit, update, &both, &editArgs, property);
	free(update);
	if (editArgs.refused)
		Log_print(KMUSB_LOG_ERR, "Error, refused updating property \"%.63s\": value cannot be stored", key);
	return !editArgs.refused;
}

void Config_startSaveThread()
{
	std::lock_guard<std::mutex> lock(s_saverMutex);
	// A second start while the thread exists does nothing. Resetting the flag below allows a new
	// start after a stop.
	if (s_saver.joinable())
		return;
	s_saverStop = false;
	s_saver = std::thread(saverThread);
}

void Config_stopAndSave()
{
	{
		std::lock_guard<std::mutex> lock(s_saverMutex);
		s_saverStop = true;
	}
	s_saverWake.notify_all();
	// Joined without holding the mutex, which the thread needs in order to leave its wait, and
	// before the list is destroyed, as the thread may still be saving from it.
	if (s_saver.joinable())
		s_saver.join();
	// Writes the changes made since the thread's last save.
	save();
	if (s_properties)
	{
		SyncList_clear(s_properties, freeProperty, nullptr);
		SyncList_destroy(s_properties);
		s_properties = nullptr;
	}
	s_dirty = false;
}
