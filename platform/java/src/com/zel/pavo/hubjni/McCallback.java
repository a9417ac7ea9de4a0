package com.zel.pavo.hubjni;

import com.zel.pavo.util.CuException;

/** Where the natives deliver asynchronous results: each static method hands what it gets to
 * the listener that the program set. */
public class McCallback {
    /** Receives what the natives deliver; the methods run on the dispatching thread. */
    public interface Listener {
        void event(long session, long address, long token, int kind);

        void complete(long group, CuException error, long token);
    }

    private static volatile Listener listener;

    public static void setListener(Listener l) { listener = l; }

    public static void notifyConsumer(long session, long address, long token, int kind) {
        Listener l = listener;
        if (l != null) l.event(session, address, token, kind);
    }

    public static void JNICompleteCB(long group, CuException error, long token) {
        Listener l = listener;
        if (l != null) l.complete(group, error, token);
    }

    /** Converts the resource event record at that address and frees it. */
    public static native McEvent JNIcreateMcEvent(long address);
}
