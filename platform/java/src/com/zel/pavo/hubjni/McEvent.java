package com.zel.pavo.hubjni;

import com.zel.pavo.util.PvRsrcHandle;

/** A resource event. */
public class McEvent {
    public final McErrNum error;
    public final int flags;
    public final int seconds;
    public final long microseconds;
    public final PvRsrcHandle handle;
    public final McAttribute[] attributes;
    public final int attributeCount;

    public McEvent(McErrNum error, int flags, int seconds, long microseconds, PvRsrcHandle handle,
                   McAttribute[] attributes, int attributeCount) {
        this.error = error;
        this.flags = flags;
        this.seconds = seconds;
        this.microseconds = microseconds;
        this.handle = handle;
        this.attributes = attributes;
        this.attributeCount = attributeCount;
    }
}
