package com.zel.pavo.hubjni;

import com.zel.pavo.util.CuException;

/** Where the natives deliver asynchronous results: each static method hands what it gets to
 * the listener that the program set. */
public class McCallback {
    /** Receives what the natives deliver; the methods run on the dispatching thread. */
    public interface Listener {
        /** kind 0: a resource event (JNIcreateMcEvent converts it), 1: a class event
         * (JNIcreateMcClassEvent). */
        void event(long session, long address, long token, int kind);

        void complete(long group, CuException error, long token);

        /** One response of an asynchronous command; method names the static method. */
        default void response(String method, long session, long token, Object response) {}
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

    private static void deliver(String method, long session, long token, Object response) {
        Listener l = listener;
        if (l != null) l.response(method, session, token, response);
    }

    public static void JNIRegCB(long session, long token, McRegRsp response) {
        deliver("JNIRegCB", session, token, response);
    }

    public static void JNIUnregCB(long session, long token, McUnregRsp response) {
        deliver("JNIUnregCB", session, token, response);
    }

    public static void JNIEnumResourcesCB(long session, long token, McEnumResourcesRsp response) {
        deliver("JNIEnumResourcesCB", session, token, response);
    }

    public static void JNIQueryCB(long session, long token, McQueryRsp response) {
        deliver("JNIQueryCB", session, token, response);
    }

    public static void JNIClassQueryCB(long session, long token, McClassQueryRsp response) {
        deliver("JNIClassQueryCB", session, token, response);
    }

    public static void JNIQdefRsrcClassCB(long session, long token, McQdefRsrcClassRsp response) {
        deliver("JNIQdefRsrcClassCB", session, token, response);
    }

    public static void JNIQdefPAttrCB(long session, long token, McQdefPAttrRsp response) {
        deliver("JNIQdefPAttrCB", session, token, response);
    }

    public static void JNIQdefDAttrCB(long session, long token, McQdefDAttrRsp response) {
        deliver("JNIQdefDAttrCB", session, token, response);
    }

    public static void JNIQdefSbsCB(long session, long token, McQdefSbsRsp response) {
        deliver("JNIQdefSbsCB", session, token, response);
    }

    public static void JNIQdefSdCB(long session, long token, McQdefSdRsp response) {
        deliver("JNIQdefSdCB", session, token, response);
    }

    public static void JNIQdefValidValsCB(long session, long token, McQdefValidValsRsp response) {
        deliver("JNIQdefValidValsCB", session, token, response);
    }

    public static void JNIQdefActionsCB(long session, long token, McQdefActionsRsp response) {
        deliver("JNIQdefActionsCB", session, token, response);
    }

    public static void JNIQdefErrInjectCB(long session, long token, McQdefErrInjectRsp response) {
        deliver("JNIQdefErrInjectCB", session, token, response);
    }

    public static void JNIQdefRsrcDepsCB(long session, long token, McQdefRsrcDepsRsp response) {
        deliver("JNIQdefRsrcDepsCB", session, token, response);
    }

    public static void JNIValRsrcHndlCB(long session, long token, McRsrcHndlRsp response) {
        deliver("JNIValRsrcHndlCB", session, token, response);
    }

    public static void JNIDefineRsrcCB(long session, long token, McRsrcHndlRsp response) {
        deliver("JNIDefineRsrcCB", session, token, response);
    }

    public static void JNIUndefineRsrcCB(long session, long token, McRsrcHndlRsp response) {
        deliver("JNIUndefineRsrcCB", session, token, response);
    }

    public static void JNIRefreshCfgCB(long session, long token, McClassNameRsp response) {
        deliver("JNIRefreshCfgCB", session, token, response);
    }

    public static void JNIIntegrityChkCB(long session, long token, McIntegrityChkRsp response) {
        deliver("JNIIntegrityChkCB", session, token, response);
    }

    public static void JNISetCB(long session, long token, McSetRsp response) {
        deliver("JNISetCB", session, token, response);
    }

    public static void JNIClassSetCB(long session, long token, McClassSetRsp response) {
        deliver("JNIClassSetCB", session, token, response);
    }

    public static void JNIActionCB(long session, long token, McActionRsp response) {
        deliver("JNIActionCB", session, token, response);
    }

    public static void JNIClassActionCB(long session, long token, McClassActionRsp response) {
        deliver("JNIClassActionCB", session, token, response);
    }

    public static void JNIEnumConstraintsCB(long session, long token, McConstraintRsp response) {
        deliver("JNIEnumConstraintsCB", session, token, response);
    }

    public static void JNIDefineConstraintCB(long session, long token, McRsrcHndlRsp response) {
        deliver("JNIDefineConstraintCB", session, token, response);
    }

    public static void JNIUndefineConstraintCB(long session, long token, McRsrcHndlRsp response) {
        deliver("JNIUndefineConstraintCB", session, token, response);
    }

    public static void JNIOnlineCB(long session, long token, McRsrcHndlRsp response) {
        deliver("JNIOnlineCB", session, token, response);
    }

    public static void JNIOfflineCB(long session, long token, McRsrcHndlRsp response) {
        deliver("JNIOfflineCB", session, token, response);
    }

    public static void JNIResetCB(long session, long token, McRsrcHndlRsp response) {
        deliver("JNIResetCB", session, token, response);
    }

    public static void JNIAdvisoryCB(long session, long token, McRsrcHndlRsp response) {
        deliver("JNIAdvisoryCB", session, token, response);
    }

    public static void JNIGetControlLogCB(long session, long token, McControlLogRsp response) {
        deliver("JNIGetControlLogCB", session, token, response);
    }

    public static void JNIInjectErrorCB(long session, long token, McRsrcHndlRsp response) {
        deliver("JNIInjectErrorCB", session, token, response);
    }

    /** Converts the resource event record at that address and frees it; null for an address
     * that is no outstanding resource event. */
    public static native McEvent JNIcreateMcEvent(long address);

    /** The same for a class event record. */
    public static native McClassEvent JNIcreateMcClassEvent(long address);
}
