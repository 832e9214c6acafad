// Constants of the automation app's support framework that other components
// of the app share.
#pragma once

// The system-log subsystem every component of the automation app logs under.
inline constexpr char QyLogSubsystem[] = "com.quennet.rellix";
