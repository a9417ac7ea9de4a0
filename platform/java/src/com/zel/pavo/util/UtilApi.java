package com.zel.pavo.util;

/** The natives of libcujni. */
public class UtilApi {
    static {
        System.loadLibrary("cujni");
    }

    public static native boolean JNImatch(String subject, String pattern);

    public static native String JNIsetLocale(String locale);

    public static native CuErrorData JNIgetErrorData(long errorRecord);

    public static native void JNIfreeErrorData(long errorRecord);

    public static native boolean JNIcuRsrcsAreSame(int[] a, int[] b);

    public static native long JNIcuGetRsrcId(int[] handle);

    public static native int[] JNIcuGetRsrcIdExt(int[] handle);

    public static native int JNIGetRsrcClassId(int[] handle);

    public static native String JNIRsrcIdToString(int[] id);

    public static native int[] JNIRsrcIdFromString(String text);

    public static native void JNIFreeCPointer(long address);

    public static native void JNIcleanup();
}
