package com.zel.pavo.hubjni;

/** Client error 10. */
public class McESentEnded extends com.zel.pavo.util.CuException {
    public McESentEnded(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
