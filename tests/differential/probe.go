// One lookup through Go's own resolver, as a statically linked Go program
// makes it (built with CGO_ENABLED=0): every address of the name. Prints
// "ok N", "notfound WHY" or "failed WHY".
package main

import (
	"context"
	"errors"
	"fmt"
	"net"
	"os"
)

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintf(os.Stderr, "usage: %s NAME\n", os.Args[0])
		os.Exit(2)
	}
	resolver := &net.Resolver{PreferGo: true}
	addresses, err := resolver.LookupIPAddr(context.Background(), os.Args[1])
	if err == nil {
		fmt.Printf("ok %d\n", len(addresses))
		return
	}
	var dnsError *net.DNSError
	if errors.As(err, &dnsError) && dnsError.IsNotFound {
		fmt.Printf("notfound %s\n", dnsError.Err)
		return
	}
	fmt.Printf("failed %v\n", err)
}
