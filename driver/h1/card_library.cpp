#include "h1/card_library.h"

namespace kesta {

SharedH1Entries g_h1;

H1Entries SharedH1Entries::Load() const {
  return H1Entries{H1DriverOpen.load(),       H1DriverClose.load(),
                   H1StarteVerbindungKarte.load(), H1StoppeVerbindung.load(),
                   H1SendeDaten.load(),       H1LeseDaten.load(),
                   H1HoleStandardwerte.load(), H1SetzeStandardwerte.load()};
}

void SharedH1Entries::Store(const H1Entries& entries) {
  H1DriverOpen.store(entries.H1DriverOpen);
  H1DriverClose.store(entries.H1DriverClose);
  H1StarteVerbindungKarte.store(entries.H1StarteVerbindungKarte);
  H1StoppeVerbindung.store(entries.H1StoppeVerbindung);
  H1SendeDaten.store(entries.H1SendeDaten);
  H1LeseDaten.store(entries.H1LeseDaten);
  H1HoleStandardwerte.store(entries.H1HoleStandardwerte);
  H1SetzeStandardwerte.store(entries.H1SetzeStandardwerte);
}

}  // namespace kesta
