#ifndef HVSCONFIGKEYS_H
#define HVSCONFIGKEYS_H

#include <QSettings>

// One WARNING for each key of [network] and [log] that the library does not read, naming the
// nearest key it reads when one is within two edits (a swap of neighbouring characters counts as
// one), looked up by the part after the section so that a key in the wrong section is found too.
// Keys of other sections are the host's and are not named. An unknown key is not a refusal.
void hvWarnUnknownSettings(const QSettings& settings);

#endif
