// The shared object's one entry point for the diagnostics host.
#include "diagext/RellixDiagnosticExtension.h"

CV_PRINCIPAL_CLASS(RellixDiagnosticExtension)
