package com.zel.pavo.hubjni;

/** Client error 2. */
public class McESessRefused extends com.zel.pavo.util.CuException {
    public McESessRefused(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
