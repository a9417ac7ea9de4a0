package com.zel.pavo.hubjni;

/** Client error 27. */
public class McETargetMismatch extends com.zel.pavo.util.CuException {
    public McETargetMismatch(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
