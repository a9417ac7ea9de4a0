package com.zel.pavo.hubjni;

import com.zel.pavo.util.CuException;
import com.zel.pavo.util.PvContactPoint;
import com.zel.pavo.util.PvStructuredData;

/** The natives of libhubjni: sessions, dispatch, command groups and the commands. */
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

    /* The commands. target is the session for token 0 (blocking: the result is returned), the
     * command group otherwise (the result reaches McCallback; null is returned). A handle is
     * five ints; JNIdefineConstraint's constraint is: id, handle (5), type, current resource
     * (5), policy, modifiers, n, then n handles of five; JNIconstraintAdvisory's alternates
     * are 11 ints each: constraint id, affected resource (5), replacement (5). */

    public static native McRegRsp JNIregEventSelect(long target, int options, String className,
        String selection, String[] attributes, String expression, String rearmExpression,
        long eventToken, long token) throws CuException;

    public static native McRegRsp JNIregEventHandle(long target, int options, int[] handle,
        String[] attributes, String expression, String rearmExpression, long eventToken,
        long token) throws CuException;

    public static native McRegRsp JNIregClassEvent(long target, int options, String className,
        String[] attributes, String expression, String rearmExpression, long eventToken,
        long token) throws CuException;

    public static native McUnregRsp JNIunregEvent(long target, long registrationId,
        long token) throws CuException;

    public static native McCArrayHolder JNIenumResources(long target, String className,
        String selection, long token) throws CuException;

    public static native McCArrayHolder JNIqueryPSelect(long target, String className,
        String selection, String[] attributes, long token) throws CuException;

    public static native McCArrayHolder JNIqueryDSelect(long target, String className,
        String selection, String[] attributes, long token) throws CuException;

    public static native McQueryRsp JNIqueryPHandle(long target, int[] handle, String[] attributes,
        long token) throws CuException;

    public static native McQueryRsp JNIqueryDHandle(long target, int[] handle, String[] attributes,
        long token) throws CuException;

    public static native McClassQueryRsp JNIclassQueryP(long target, String className,
        String[] attributes, long token) throws CuException;

    public static native McClassQueryRsp JNIclassQueryD(long target, String className,
        String[] attributes, long token) throws CuException;

    public static native McQdefRsrcClassRsp[] JNIqueryDefResourceClass(long target, int options,
        String className, long token) throws CuException;

    public static native McQdefPAttrRsp[] JNIqueryDefPAttribute(long target, int options,
        String className, int classAttributes, String[] names, long token) throws CuException;

    public static native McQdefDAttrRsp[] JNIqueryDefDAttribute(long target, int options,
        String className, int classAttributes, String[] names, long token) throws CuException;

    public static native McQdefSbsRsp[] JNIqueryDefSbs(long target, int options, String className,
        int selector, String[] names, long token) throws CuException;

    public static native McQdefSdRsp[] JNIqueryDefSd(long target, int options, String className,
        int usage, String[] names, long token) throws CuException;

    public static native McQdefValidValsRsp[] JNIqueryDefValidValues(long target, int options,
        String className, int usage, String[] names, long token) throws CuException;

    public static native McQdefActionsRsp[] JNIqueryDefActions(long target, int options,
        String className, int classActions, String[] names, long token) throws CuException;

    public static native McQdefErrInjectRsp[] JNIqueryDefErrInject(long target, int options,
        String className, long token) throws CuException;

    public static native McQdefRsrcDepsRsp[] JNIqueryDefDependencies(long target, String className,
        long token) throws CuException;

    public static native McRsrcHndlRsp[] JNIvalidateRsrcHandle(long target, int[] handles,
        long token) throws CuException;

    public static native McDefRsrcRsp JNIdefineResource(long target, String className,
        McAttribute[] attributes, PvStructuredData options, long token) throws CuException;

    public static native McUndefRsrcRsp JNIundefineResource(long target, int[] handle,
        PvStructuredData options, long token) throws CuException;

    public static native McClassNameRsp[] JNIrefreshConfig(long target, String className,
        long token) throws CuException;

    public static native McIntegrityChkRsp[] JNIdoIntegrityCheck(long target, int checkType,
        int options, String className, long token) throws CuException;

    public static native McCArrayHolder JNIsetSelect(long target, String className,
        String selection, McAttribute[] attributes, long token) throws CuException;

    public static native McSetRsp JNIsetHandle(long target, int[] handle, McAttribute[] attributes,
        long token) throws CuException;

    public static native McClassSetRsp JNIclassSet(long target, String className,
        McAttribute[] attributes, long token) throws CuException;

    public static native McCArrayHolder JNIinvokeAction(long target, int[] handle, String action,
        PvStructuredData input, long token) throws CuException;

    public static native McCArrayHolder JNIinvokeClassAction(long target, String className,
        String action, PvStructuredData input, long token) throws CuException;

    public static native McConstraintRsp JNIenumConstraints(long target, int[] handle,
        long token) throws CuException;

    public static native McRsrcHndlRsp JNIdefineConstraint(long target, int[] handle,
        int[] constraint, long token) throws CuException;

    public static native McRsrcHndlRsp JNIundefineConstraint(long target, int[] handle,
        int constraintId, long token) throws CuException;

    public static native McRsrcHndlRsp JNIonline(long target, int[] handle, int node,
        PvStructuredData options, long token) throws CuException;

    public static native McRsrcHndlRsp JNIoffline(long target, int[] handle,
        PvStructuredData options, long token) throws CuException;

    public static native McRsrcHndlRsp JNIreset(long target, int[] handle,
        PvStructuredData options, long token) throws CuException;

    public static native McRsrcHndlRsp JNIconstraintAdvisory(long target, int[] handle,
        int[] alternates, long token) throws CuException;

    public static native McControlLogRsp JNIgetControlLog(long target, int[] handle,
        long token) throws CuException;

    public static native McRsrcHndlRsp JNIinjectError(long target, int[] handle, String error,
        PvStructuredData input, long token) throws CuException;

    /* Responses of a holder by index; address 0 gives null. */

    public static native McEnumResourcesRsp JNIgetEnumResourcesRsp(long address, int index);

    public static native McQueryRsp JNIgetQueryRsp(long address, int index);

    public static native McSetRsp JNIgetSetRsp(long address, int index);

    public static native McActionRsp JNIgetActionRsp(long address, int index);

    public static native McClassActionRsp JNIgetClassActionRsp(long address, int index);
}
