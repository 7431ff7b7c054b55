/*
 * Offers the help and version texts as byte arrays for the caller to print.
 */
#ifndef CLIUSAGE_H
#define CLIUSAGE_H

#include <QByteArray>

QByteArray usageText();
QByteArray versionText();

#endif
