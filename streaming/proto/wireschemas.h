#pragma once
// Registration of the wire schemas with the protobuf runtime.

// Bare file names under which the schemas register in the generated descriptor pool.
extern const char *const g_rgpszWireSchemaFiles[3];

// True when every wire schema is in the generated descriptor pool of this program; logs
// each one that is missing. Programs that link the schemas check it at start-up.
bool BWireSchemasRegistered();

// Routes protobuf's own log lines into our log (info, warning, error). Installed before
// main in every program that links the schemas; calling it again is harmless.
void InstallProtobufLogHandler();
