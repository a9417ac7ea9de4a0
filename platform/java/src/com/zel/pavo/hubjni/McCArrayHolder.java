package com.zel.pavo.hubjni;

/** A native response array not yet converted: its address and the number of responses.
 * Each response is fetched with the getter native of its command; the array is freed with
 * McApi.JNIfreeResponse. */
public class McCArrayHolder {
    public final long address;
    public final int count;

    public McCArrayHolder(long address, int count) {
        this.address = address;
        this.count = count;
    }
}
