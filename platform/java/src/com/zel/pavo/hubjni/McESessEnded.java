package com.zel.pavo.hubjni;

/** Client error 4. */
public class McESessEnded extends com.zel.pavo.util.CuException {
    public McESessEnded(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
