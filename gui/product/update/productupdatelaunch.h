// Starting a file the update system has checked: the setup program and the baseline installer
// in the update helper, the staged helper in the client. The file is opened exactly
// (OpenProductUpdateFile's rules), checked through that descriptor, and started from the same
// descriptor, so a file renamed or linked over its name after the check never runs: the
// checked bytes start, or nothing does. Calling thread; blocks while it hashes (and, for a run,
// until the program ends).
#pragma once
#include <QString>
#include <QStringList>

struct ProductUpdateArtifact;

// Runs the file at path, which must be artifact byte for byte, with arguments, not detached and
// its standard channels on the null device, and waits without a time limit for it to end. A
// downloaded file has no execute bit: the owner's is set through the checked descriptor. True
// only when the program ran and ended normally with exit code 0.
bool RunVerifiedProductUpdateFile(const QString &path, const ProductUpdateArtifact &artifact,
                                  const QStringList &arguments);

// Starts the program at path detached, in the inherited working directory, when its content
// still has the SHA-256 sha256 (lower-case hexadecimal, as the staging reported it) and it is
// executable. True when it started.
bool StartVerifiedProductUpdateProgram(const QString &path, const QString &sha256, const QStringList &arguments);
