package com.zel.pavo.hubjni;

/** Client error 26. */
public class McEOrderGroup extends com.zel.pavo.util.CuException {
    public McEOrderGroup(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
