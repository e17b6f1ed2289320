// Stands in front of the system's own header in the portable POSIX
// configuration: code that reaches for epoll there does not build.
#error "epoll is Linux's own: the portable POSIX configuration must not use it"
