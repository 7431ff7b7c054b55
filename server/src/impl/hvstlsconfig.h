#ifndef HVSTLSCONFIG_H
#define HVSTLSCONFIG_H

#include <QString>

#include <memory>

class HvTlsContext;
class QSettings;

// Reads and checks the "tls" settings; relative paths are taken from `baseDir`, the
// configuration file's folder. Null without any of them (the connection stays plain); throws
// HvConfigError for a refused value, named like every other setting.
std::shared_ptr<const HvTlsContext> hvReadTlsConfig(const QSettings& settings, const QString& baseDir);

#endif
