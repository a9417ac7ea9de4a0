package com.zel.pavo.hubjni;

import com.zel.pavo.util.CuException;
import com.zel.pavo.util.PvContactPoint;
import com.zel.pavo.util.PvStructuredData;

/** The natives of libhubjni: sessions, dispatch and command groups. */
public class McApi {
    static {
        System.loadLibrary("hubjni");
    }

    public static native long JNIstartSession(PvContactPoint[] contacts, int options)
        throws CuException;

    public static native void JNIendSession(long session) throws CuException;

    public static native int JNIgetDescriptor(long session) throws CuException;

    public static native void JNIfreeDescriptor(long session, int descriptor) throws CuException;

    public static native void JNIdispatch(long session, int options) throws CuException;

    public static native long JNIstartCommandGroup(long session, int options) throws CuException;

    public static native void JNIcancelCommandGroup(long group) throws CuException;

    public static native void JNIsendCommandGroup(long group, long token) throws CuException;

    public static native void JNIsendCommandGroupWait(long group) throws CuException;

    public static native void JNIfreeResponse(long responses) throws CuException;

    public static native void JNIcleanup(long session);

    public static native void JNIsetDebug();

    public static native void JNIresetDebug();

    public static native String JNIformatMessage(String format, PvStructuredData arguments)
        throws CuException;
}
