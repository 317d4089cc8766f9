// How the second platform's command channel marks the names it exports.
#ifndef SECOND_PLATFORM_COMMAND_API_H
#define SECOND_PLATFORM_COMMAND_API_H

#define PLATFORM_COMMAND_API __attribute__((visibility("default")))

#endif  // SECOND_PLATFORM_COMMAND_API_H
