// The topology client's stream socket and select classes (C++ only).
//
// Beat_Csock frames every packet with a u32 length; Beat_Select waits on
// descriptor sets with a time limit. The sets hold any descriptor number
// (the wait uses poll, so 1024 and above are safe). Neither class copies:
// the copy constructor and assignment exist and copy nothing.
#ifndef PV_BEAT_SOCKET_H
#define PV_BEAT_SOCKET_H

#include <sys/time.h>
#include <sys/un.h>

#include <cstdint>
#include <vector>

#include <pv/beat.h>

#define BEAT_EXPORT_CLASS __attribute__((visibility("default")))

inline constexpr int Beat_Csock_BaseMajorVersion = 1;
inline constexpr int Beat_Csock_BaseMinorVersion = 0;
inline constexpr int Beat_CsockMajorVersion = 1;
inline constexpr int Beat_CsockMinorVersion = 0;
inline constexpr int Beat_Select_BaseMajorVersion = 1;
inline constexpr int Beat_Select_BaseMinorVersion = 0;
inline constexpr int Beat_SelectMajorVersion = 1;
inline constexpr int Beat_SelectMinorVersion = 0;

// The longest packet the daemon sends: the 103-byte head and the largest
// message.
inline constexpr int Beat_Max_Packet = 525691;

class BEAT_EXPORT_CLASS Beat_Csock_Base {
  public:
    Beat_Csock_Base() = default;
    Beat_Csock_Base(const Beat_Csock_Base &) {}
    Beat_Csock_Base &operator=(const Beat_Csock_Base &) { return *this; }
    virtual ~Beat_Csock_Base();
    virtual int Error();
    virtual Beat_Rc send(char *buffer, int length) = 0;
    virtual Beat_Rc receive(char **buffer, int &length) = 0;
    virtual int socket() const = 0;

  protected:
    int myError = 0;
};

class BEAT_EXPORT_CLASS Beat_Csock : public Beat_Csock_Base {
  public:
    // Connects to the daemon's socket at the library's effective path.
    Beat_Csock();
    explicit Beat_Csock(const char *path);
    Beat_Csock(const Beat_Csock &) : Beat_Csock_Base() {}
    Beat_Csock &operator=(const Beat_Csock &) { return *this; }
    ~Beat_Csock() override;
    int Error() override;
    // Error values.
    enum {
        kNone = 0,
        kAddressFault = 1,
        kCreate = 2,
        kOption = 3,
        kConnect = 4,
        kShortWrite = 5,
        kWriteWouldBlock = 6,
        kWriteInterrupted = 7,
        kWriteIO = 8,
        kWriteOther = 9,
        kReadWouldBlock = 10,
        kReadOther = 13,
        kClosed = 14
    };
    Beat_Rc send(char *buffer, int length) override;
    // Hands out a new[]-allocated packet (the caller deletes it with
    // delete[]) and its length. A length word beyond Beat_Max_Packet is
    // refused and the stream treated as ended, since it cannot be resynced.
    Beat_Rc receive(char **buffer, int &length) override;
    int socket() const override;
    Beat_Boolean eof() const;

  private:
    void open(const char *path);
    Beat_Rc recvn(char *buffer, int length);

    int sock = -1;
    Beat_Boolean socket_eof = Beat_True;
    sockaddr_un socket_un{};
    int myError = 0;
};

// A set of descriptor numbers of any size.
class BEAT_EXPORT_CLASS Beat_Fd_Set {
  public:
    void zero() { bits_.clear(); }
    void set(int fd);
    void clr(int fd);
    bool isset(int fd) const;
    // The descriptors in the set, in ascending order.
    std::vector<int> members() const;

  private:
    std::vector<uint64_t> bits_;
};

class BEAT_EXPORT_CLASS Beat_Select_Base {
  public:
    Beat_Select_Base();
    Beat_Select_Base(const Beat_Select_Base &) {}
    Beat_Select_Base &operator=(const Beat_Select_Base &) { return *this; }
    virtual ~Beat_Select_Base();
    virtual int Error();
    virtual void rd_zero();
    virtual void rd_clr(int fd);
    virtual void rd_set(int fd);
    virtual int rd_isset(int fd) const;
    virtual void wr_zero();
    virtual void wr_clr(int fd);
    virtual void wr_set(int fd);
    virtual int wr_isset(int fd) const;
    virtual void ex_zero();
    virtual void ex_clr(int fd);
    virtual void ex_set(int fd);
    virtual int ex_isset(int fd) const;
    virtual Beat_Rc wait() = 0;
    void non_blocking_timeout();
    void timeout(const timeval &limit);
    void blocking_timeout();

    // What a wait sees; a pointer is set while its set holds a descriptor.
    Beat_Fd_Set *rd_fds_ptr = nullptr, *wr_fds_ptr = nullptr, *ex_fds_ptr = nullptr;
    timeval *wait_time_ptr = nullptr;  // null: no limit

  protected:
    int myError = 0;
    Beat_Fd_Set rd_fds, wr_fds, ex_fds;
    int rd_count = 0, wr_count = 0, ex_count = 0;
    timeval wait_time{};
};

class BEAT_EXPORT_CLASS Beat_Select : public Beat_Select_Base {
  public:
    Beat_Select();
    Beat_Select(const Beat_Select &) : Beat_Select_Base() {}
    Beat_Select &operator=(const Beat_Select &) { return *this; }
    ~Beat_Select() override;
    int Error() override;
    // Error values.
    enum { kBadFd = 1, kWouldBlock = 2, kInterrupted = 3, kInvalid = 4, kFault = 5, kOther = 6 };
    // Waits with poll; leaves the ready descriptors in the sets. Success
    // (2) also when nothing became ready.
    Beat_Rc wait() override;

  private:
    int myError = 0;
};

#endif
